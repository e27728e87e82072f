// The phone page against the real server: "hb-peer web" on port 8080 in a network
// namespace of its own, serving shares registered in this HOME, driven by chromium at
// a phone viewport. Uploads are checked on disk, a cut upload must resume where the
// computer's partial file ends, ZIPs are opened with Python's zipfile, notes travel
// both ways, markup in names runs nothing, and each main view is kept as a screenshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, PHONE, scratchDir, watchPage } from './support/browser.mjs';
import { startCutProxy } from './support/cutproxy.mjs';
import { makePdf, pdfViewerLoadState, waitForPdfViewer } from './support/pdf.mjs';
import { seedShare, startWebPeer } from './support/hbpeer.mjs';
import {
  headSig, itemRow, makeFile, openFilesTab, openShare, recordToastsAndTitles, sha256, shot, until, waitToast
} from './support/page.mjs';
import { gradientPng } from './support/png.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = process.env.HB_SOURCE_DIR || path.resolve(here, '../..');
const INDEX = path.join(SOURCE, 'src/resources/web/index.html');
const EVIL = '"><img src=x onerror=alert(1)>.txt';
const PASSWORD = '2468';
const LONG_NAME = 'VID_20240612_183012_HDR_panorama_final_version_2_已剪辑_导出.txt';
const ALL_DONE = '全部文件上传成功！已存入电脑';

// Entry name -> SHA-256 of its bytes, after zipfile's own CRC check of every entry.
const ZIP_CHECK = `
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps({"bad": z.testzip(),
                      "entries": {i.filename: hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist()}}))
`;
function readZip(file) {
  return JSON.parse(execFileSync('python3', ['-c', ZIP_CHECK, file]).toString());
}

function writeFixture(dir, name, text) {
  const file = path.join(dir, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  return Buffer.from(text);
}

// Query items encoded as the page encodes them (a blank is %20, never +).
function query(items) {
  return Object.entries(items).map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`).join('&');
}

function listFolder(dir) {
  return fs.readdirSync(dir).sort();
}

const fx = {};
let peer;
let browser;

before(async () => {
  assert.ok(process.env.HB_PEER && process.env.HB_SEED_SHARE, 'HB_PEER and HB_SEED_SHARE name the build\'s tools');
  const root = scratchDir('server-');
  fx.saveDir = path.join(root, 'received');
  fx.pick = path.join(root, 'phone');
  fs.mkdirSync(fx.pick);

  fx.photos = path.join(root, 'photos');
  fx.photoFiles = {
    '海边 sunset.png': gradientPng(480, 320, [14, 165, 233], [99, 102, 241]),
    'IMG_0002.png': gradientPng(240, 320, [251, 146, 60], [236, 72, 153])
  };
  for (const [name, bytes] of Object.entries(fx.photoFiles)) writeFixture(fx.photos, name, bytes);
  fx.listText = '# 旅行清单\n\n- 护照、签证复印件\n- 充电宝 20000mAh\n\n<b>不是标签</b> & 1 < 2\n';
  writeFixture(fx.photos, '旅行清单.md', fx.listText);
  fx.evilText = '<script>alert(2)</script>\n';
  writeFixture(fx.photos, EVIL, fx.evilText);
  fs.writeFileSync(path.join(fx.photos, '说明书.pdf'), makePdf('Halcyonbridge PDF'));
  writeFixture(fx.photos, '2024 春节/年夜饭.txt', '饺子\n');
  writeFixture(fx.photos, LONG_NAME, 'long\n');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10',
                          '-t', '2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart',
                          path.join(fx.photos, '年会.mp4')]);

  fx.secret = path.join(root, 'secret');
  fx.secretFiles = {
    '账单 2024.txt': writeFixture(fx.secret, '账单 2024.txt', '一月 1200\n二月 980\n'),
    '报表/一月.csv': writeFixture(fx.secret, '报表/一月.csv', 'date,amount\n2024-01-05,1200\n'),
    '报表/明细/data.bin': makeFile(fx.secret, '报表/明细/data.bin', 300000, 77).bytes
  };

  fx.drop = path.join(root, 'dropbox');
  fs.mkdirSync(fx.drop);

  fx.shares = {
    photos: seedShare({ path: fx.photos, name: '家庭相册' }),
    secret: seedShare({ path: fx.secret, name: '财务资料', password: PASSWORD }),
    drop: seedShare({ path: fx.drop, name: '手机投递箱', upload: true })
  };
  peer = await startWebPeer({ saveDir: fx.saveDir });
  assert.equal(peer.port, 8080, 'the namespace keeps port 8080 free for the server');
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (peer) assert.equal(await peer.stop(), 0);
});

// Opens the page from origin (the server, or a relay in front of it); run(ctx) gets
// { page, seen, requests, response, context, tabDialogs }: requests are the page's own,
// as URLs; tabDialogs are the dialogs of every other tab it opens, each dismissed.
async function withPage(run, { origin = peer.origin, answer } = {}) {
  const context = await browser.newContext(PHONE);
  try {
    const page = await context.newPage();
    const seen = watchPage(page, origin, answer);
    const tabDialogs = [];
    context.on('dialog', async (d) => {
      if (d.page() === page) return;
      tabDialogs.push({ type: d.type(), message: d.message() });
      await d.dismiss();
    });
    const requests = [];
    page.on('request', (r) => requests.push(new URL(r.url())));
    const response = await page.goto(origin + '/');
    await recordToastsAndTitles(page);
    await page.locator('#wsBadge', { hasText: '🟢 实时推送已连接' }).waitFor();
    await run({ page, seen, requests, response, context, tabDialogs });
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.foreign, []);
  } finally {
    await context.close();
  }
}

function uploadPosts(requests) {
  return requests.filter((u) => u.pathname === '/api/upload');
}

async function waitQueueIdle(page) {
  await page.waitForFunction(() => document.getElementById('progressCard').hidden && selectedFiles.length === 0);
}

async function saveDownload(page, click, dir) {
  const [download] = await Promise.all([page.waitForEvent('download'), click()]);
  assert.equal(await download.failure(), null);
  const file = path.join(dir, download.suggestedFilename());
  await download.saveAs(file);
  return { name: download.suggestedFilename(), file };
}

test('the server hands out the page unchanged; it names the computer, lists the shares and connects live', async () => {
  await withPage(async ({ page, seen, response }) => {
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    assert.ok((await response.body()).equals(fs.readFileSync(INDEX)), 'the resource as it is in the tree');
    assert.equal(await page.title(), '局域网手机互传');
    await page.locator('#deviceName', { hasText: '电脑' }).waitFor();
    assert.equal(await page.textContent('#deviceName'), '电脑', 'no device name: the server says 电脑');

    await openFilesTab(page);
    await page.locator('.share-row').nth(2).waitFor();
    const rows = await page.locator('.share-row').evaluateAll((list) => list.map((r) => r.innerText.split('\n')
      .filter((s) => s && s !== '›')));
    assert.deepEqual(rows, [
      ['📁', '家庭相册', '只读共享'],
      ['🔐', '财务资料', '只读共享', '🔒 密码保护'],
      ['📁', '手机投递箱', '📥 投递箱']
    ]);
    await shot(page, 'server-shares.png');
    assert.deepEqual(seen.consoleErrors, []);
  });
});

test('files upload whole and match on disk; sending them again is skipped as already there', async () => {
  // Sizes on both sides of the 16384-byte head signature: the computer's own must match the page's.
  const files = [makeFile(fx.pick, '旅行 照片 #1&2.jpg', 1500000, 3), makeFile(fx.pick, 'notes+plans 100%.txt', 16385, 4),
                 makeFile(fx.pick, 'one byte', 1, 8)];
  await withPage(async ({ page, requests }) => {
    const mark = peer.mark();
    await page.setInputFiles('#pickFiles', files.map((f) => f.file));
    await shot(page, 'server-upload.png');
    await page.click('#uploadBtn');
    await waitToast(page, ALL_DONE);
    for (const f of files) {
      const done = await peer.waitEvent('fileUploaded', { since: mark, where: (e) => e.fileName === f.name });
      assert.equal(done.size, f.bytes.length);
      assert.equal(sha256(fs.readFileSync(path.join(fx.saveDir, f.name))), sha256(f.bytes), `${f.name} on disk`);
    }
    assert.deepEqual(listFolder(fx.saveDir), files.map((f) => f.name).sort(), 'no partial file or sidecar left');
    assert.equal(uploadPosts(requests).length, files.length);
    await waitQueueIdle(page);

    const again = peer.mark();
    const checks = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/api/upload/check') checks.push(r.json());
    });
    await page.setInputFiles('#pickFiles', files.map((f) => f.file));
    await page.click('#uploadBtn');
    await waitToast(page, ALL_DONE);
    await until(() => checks.length === files.length, 'every check reply');
    assert.deepEqual(await Promise.all(checks),
      files.map((f) => ({ filename: f.name, offset: f.bytes.length, status: 'complete' })));
    // The last skip's toast gives way at once to the closing one.
    await waitToast(page, `${files[0].name} 秒传成功 (文件已存在)`);
    assert.equal(uploadPosts(requests).length, files.length, 'nothing sent the second time');
    assert.deepEqual(peer.since(again, 'uploadStarted'), []);
    assert.deepEqual(listFolder(fx.saveDir), files.map((f) => f.name).sort());
  });
});

test('an upload cut mid-stream resumes from the computer\'s partial file, into the drop box', async () => {
  const proxy = await startCutProxy(peer.port);
  const file = makeFile(fx.pick, '家庭录像 2024.mov', 12000000, 5);
  const cutAt = 3000001;
  try {
    await withPage(async ({ page }) => {
      await openFilesTab(page);
      await openShare(page, '手机投递箱');
      await page.locator('#filesBody', { hasText: '此文件夹为空' }).waitFor();
      await page.click('#dropGo');
      assert.equal(await page.textContent('#targetText'), '当前投递目标: 手机投递箱');

      const mark = peer.mark();
      const held = proxy.holdNextUpload(cutAt);
      await page.setInputFiles('#pickFiles', [file.file]);
      await page.click('#uploadBtn');
      const cut = await held;
      await page.locator('#progressTitle', { hasText: `正在上传 (1/1): ${file.name}` }).waitFor();
      await page.waitForFunction(() => document.getElementById('progressPercent').textContent !== '0%');
      await shot(page, 'server-uploading.png');
      await cut();
      await waitToast(page, '网络连接中断，已保留当前进度，重连后可断点续传');
      const interrupted = await peer.waitEvent('uploadFinished', { since: mark });
      assert.equal(interrupted.success, false);

      const part = path.join(fx.drop, file.name + '.vqmz_part');
      assert.equal(fs.statSync(part).size, cutAt, 'the partial file holds what arrived');
      assert.ok(fs.existsSync(path.join(fx.drop, file.name + '.vqmz_meta')));
      const check = await (await fetch(`${peer.origin}/api/upload/check?` + query({
        filename: file.name, size: file.bytes.length, headSig: headSig(file.bytes),
        shareId: fx.shares.drop.id, subPath: '', password: ''
      }))).json();
      assert.deepEqual(check, { filename: file.name, offset: cutAt, status: 'partial' });

      await page.evaluate(() => {
        window.__bytes = [];
        const node = document.getElementById('statBytes');
        new MutationObserver(() => window.__bytes.push(node.textContent))
          .observe(node, { childList: true, characterData: true, subtree: true });
      });
      await page.click('#uploadBtn');
      await waitToast(page, ALL_DONE);
      const titles = await page.evaluate(() => window.__titles);
      assert.ok(titles.includes(`【断点续传】 (1/1): ${file.name}`), titles.join(' | '));
      const bytes = await page.evaluate(() => window.__bytes);
      assert.ok(bytes.includes('2.9 MB / 11.4 MB (已续传 2.9 MB)'), bytes.join(' | '));
      const resumed = await peer.waitEvent('uploadResumed', { since: mark });
      assert.deepEqual([resumed.fileName, resumed.offset, resumed.totalBytes], [file.name, cutAt, file.bytes.length]);
      const dropped = await peer.waitEvent('dropBoxFileReceived', { since: mark });
      assert.deepEqual([dropped.shareName, dropped.fileName, dropped.size], ['手机投递箱', file.name, file.bytes.length]);

      assert.equal(proxy.uploads.length, 2);
      const [first, second] = proxy.uploads;
      assert.equal(first.bodyBytes, cutAt);
      assert.match(second.head, new RegExp(`\r\nX-File-Offset: ${cutAt}\r\n`, 'i'));
      assert.equal(second.bodyBytes, file.bytes.length - cutAt, 'the second request sends only the rest');
      assert.equal(sha256(fs.readFileSync(path.join(fx.drop, file.name))), sha256(file.bytes), 'byte-identical');
      assert.deepEqual(listFolder(fx.drop), [file.name], 'partial file and sidecar gone');
    }, { origin: proxy.origin });
  } finally {
    await proxy.close();
  }
});

test('cancelling a running upload ends it on the computer and clears its partial file', async () => {
  const proxy = await startCutProxy(peer.port);
  const file = makeFile(fx.pick, 'cancel me.bin', 4000000, 6);
  try {
    await withPage(async ({ page }) => {
      const mark = peer.mark();
      const held = proxy.holdNextUpload(1000000);
      await page.setInputFiles('#pickFiles', [file.file]);
      await page.click('#uploadBtn');
      await held; // the computer holds 1000000 bytes and still waits for the rest
      await peer.waitEvent('uploadStarted', { since: mark });
      assert.ok(fs.existsSync(path.join(fx.saveDir, file.name + '.vqmz_part')));

      await page.click('#cancelUpload');
      await waitToast(page, '已取消上传，已彻底清理电脑端临时缓存');
      const ended = await peer.waitEvent('uploadFinished', { since: mark });
      assert.deepEqual([ended.fileName, ended.success, ended.errorMsg], [file.name, false, '已取消传输并清理缓存'],
        'the cancel request found the running upload');
      assert.deepEqual(listFolder(fx.saveDir).filter((n) => n.startsWith('cancel me')), [], 'no partial file or sidecar');
      assert.equal(await page.isEnabled('#uploadBtn'), true);
    }, { origin: proxy.origin });
  } finally {
    await proxy.close();
  }
});

test('a note filed on the computer shows without reload; one typed on the phone reaches the computer', async () => {
  await withPage(async ({ page }) => {
    await page.click('.tab[data-tab="notes"]');
    await page.waitForFunction(() => notesShown);
    await page.evaluate(() => { window.__sameDocument = true; });

    peer.send('note 电脑上刚复制的文字 https://192.168.1.20:8080/a?b=1');
    await page.locator('.note-text', { hasText: '电脑上刚复制的文字' }).waitFor();
    await waitToast(page, '收到最新剪贴板便签');
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was not reloaded');

    const mark = peer.mark();
    await page.fill('#noteInput', '  手机发来的便签  ');
    await page.click('#noteSend');
    await waitToast(page, '已成功推送到电脑！');
    const got = await peer.waitEvent('noteReceivedFromMobile', { since: mark });
    assert.deepEqual([got.text, got.senderIp], ['手机发来的便签', '127.0.0.1']);
    await page.locator('.note').nth(1).waitFor();
    assert.deepEqual(await page.locator('.note-text').allTextContents(),
      ['手机发来的便签', '电脑上刚复制的文字 https://192.168.1.20:8080/a?b=1'], 'newest first');
    await shot(page, 'server-notes.png');
  });
});

test('a protected share opens with its password, and its ZIPs hold the files byte for byte', async () => {
  const answers = ['0000', PASSWORD];
  const answer = async (d) => {
    if (d.type() === 'prompt') await d.accept(answers.shift());
    else await d.accept();
    return true;
  };
  const downloads = scratchDir('zips-');
  const digests = (names, strip = '') => Object.fromEntries(names.map((n) => [n.slice(strip.length), sha256(fx.secretFiles[n])]));
  await withPage(async ({ page, seen, context }) => {
    await openFilesTab(page);
    await openShare(page, '财务资料');
    await until(() => seen.dialogs.some((d) => d.type === 'alert'), 'the wrong-password alert');
    assert.deepEqual(seen.dialogs.map((d) => d.message),
      ['该共享文件夹已受保护，请输入访问密码 (PIN):', '访问密码错误，请重新输入']);
    await page.locator('.share-row').first().waitFor();

    await openShare(page, '财务资料');
    await itemRow(page, '账单 2024.txt').waitFor();
    assert.deepEqual(await page.locator('.item-row .row-name').allTextContents(), ['报表', '账单 2024.txt']);
    await shot(page, 'server-folder.png');

    const single = await saveDownload(page, () => itemRow(page, '账单 2024.txt').locator('a').click(), downloads);
    assert.equal(single.name, '账单 2024.txt');
    assert.ok(fs.readFileSync(single.file).equals(fx.secretFiles['账单 2024.txt']), 'a file link carries the password');
    await itemRow(page, '账单 2024.txt').click();
    await page.locator('#pvStage pre', { hasText: '二月 980' }).waitFor();
    const [standalone] = await Promise.all([context.waitForEvent('page'), page.click('#pvPage')]);
    await standalone.locator('pre', { hasText: '二月 980' }).waitFor();
    await standalone.close();
    await page.click('#pvClose');

    const whole = await saveDownload(page, () => page.click('#dirZip'), downloads);
    assert.equal(whole.name, '财务资料.zip');
    assert.deepEqual(readZip(whole.file), { bad: null, entries: digests(Object.keys(fx.secretFiles)) });

    const folder = await saveDownload(page, () => itemRow(page, '报表').locator('button').click(), downloads);
    assert.equal(folder.name, '报表.zip');
    assert.deepEqual(readZip(folder.file),
      { bad: null, entries: digests(['报表/一月.csv', '报表/明细/data.bin'], '报表/') }, 'entries below the folder');

    await itemRow(page, '报表').click();
    await itemRow(page, '明细').waitFor();
    await page.click('#dirSelect');
    await itemRow(page, '明细').click();
    await itemRow(page, '一月.csv').click();
    assert.equal(await page.textContent('#selCount'), '已选 2 项');
    await shot(page, 'server-select.png');
    const chosen = await saveDownload(page, () => page.click('#selZip'), downloads);
    assert.equal(chosen.name, '财务资料.zip', 'several paths: named after the share');
    assert.deepEqual(readZip(chosen.file),
      { bad: null, entries: digests(['报表/明细/data.bin', '报表/一月.csv']) }, 'chosen items keep their folders');
    assert.equal(seen.dialogs.length, 3, 'the right password was asked once and kept');
  }, { answer });
});

test('a file name and a note made of markup show as text and fire no dialog', async () => {
  await withPage(async ({ page, seen, requests, context, tabDialogs }) => {
    peer.send('note ' + EVIL);
    await openFilesTab(page);
    await openShare(page, '家庭相册');
    await itemRow(page, EVIL).waitFor();
    await itemRow(page, EVIL).click();
    await page.locator('#pvStage pre', { hasText: 'alert(2)' }).waitFor();
    assert.equal(await page.textContent('#pvTitle'), EVIL);
    assert.equal(await page.textContent('#pvStage pre'), fx.evilText);

    const [standalone] = await Promise.all([context.waitForEvent('page'), page.click('#pvPage')]);
    await standalone.waitForLoadState('load');
    assert.ok((await standalone.locator('body').innerText()).includes(EVIL), 'the preview page shows the name as text');
    assert.equal(await standalone.locator('img[src="x"]').count(), 0);
    await standalone.close();
    await page.click('#pvClose');

    await page.click('.tab[data-tab="notes"]');
    await page.locator('.note-text').getByText(EVIL, { exact: true }).waitFor();
    assert.equal(await page.locator('img[src="x"]').count(), 0, 'no element made from a name');
    assert.deepEqual(requests.filter((u) => u.pathname === '/x'), []);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(tabDialogs, [], 'nor in the preview page');
  });
});

test('the preview overlay shows the share\'s pictures, text and PDF from the server', async (t) => {
  await withPage(async ({ page, context }) => {
    await openFilesTab(page);
    await openShare(page, '家庭相册');
    await itemRow(page, LONG_NAME).waitFor();
    await shot(page, 'server-folder-media.png');
    await itemRow(page, '海边 sunset.png').click();
    await page.waitForFunction(() => document.querySelector('#pvStage img')?.naturalWidth === 480);
    assert.equal(await page.textContent('#pvCounter'), '2 / 2', 'folders first, then by name: IMG_0002.png leads');
    await shot(page, 'server-preview-image.png');
    await page.click('#pvNext');
    await page.waitForFunction(() => document.querySelector('#pvStage img')?.naturalWidth === 240);
    assert.equal(await page.textContent('#pvTitle'), 'IMG_0002.png');
    await page.click('#pvClose');

    await itemRow(page, '年会.mp4').locator('button', { hasText: '▶️ 播放' }).click();
    await page.waitForFunction(() => document.querySelector('#pvStage video')?.readyState >= 2);
    assert.equal(await page.evaluate(() => document.querySelector('#pvStage video').videoWidth), 160,
      'the video streams from the server into the player');
    await page.click('#pvClose');

    await itemRow(page, '旅行清单.md').click();
    await page.locator('#pvStage pre', { hasText: '护照' }).waitFor();
    assert.equal(await page.textContent('#pvStage pre'), fx.listText);
    await shot(page, 'server-preview-text.png');
    await page.click('#pvClose');

    const [pdfReply] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/stream'),
      itemRow(page, '说明书.pdf').click()
    ]);
    const headers = await pdfReply.allHeaders();
    assert.equal(headers['content-type'], 'application/pdf');
    assert.equal(headers['content-security-policy'], 'sandbox');
    assert.equal(headers['x-content-type-options'], 'nosniff');
    assert.match(headers['content-disposition'], /^inline/);
    const frame = await (await page.$('#pvStage iframe')).contentFrame();
    assert.equal(new URL(frame.url()).pathname, '/api/stream');
    const viewer = await waitForPdfViewer(page);
    assert.ok(viewer, 'the sandboxed PDF still opens in the browser\'s viewer inside the overlay');
    t.diagnostic(`PDF viewer in the overlay: ${await pdfViewerLoadState(viewer)}`);
    await shot(page, 'server-preview-pdf.png');
    await page.click('#pvClose');
    assert.equal(context.pages().length, 1);
  });
});
