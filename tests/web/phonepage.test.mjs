// The phone page (":/web/index.html") in a real browser: its own SHA-256, a clean
// load, markup-laden names shown as text, the upload exchange (check, resume, skip,
// failure, cancel), share passwords, ZIP links, the live channel, and screenshots of
// each main view at a phone viewport. The server side is a stub answering fixed JSON.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStub } from './support/stub-server.mjs';
import { launchBrowser, PHONE, scratchDir, watchPage } from './support/browser.mjs';
import { gradientPng } from './support/png.mjs';
import {
  headSig, itemRow, makeFile, openFilesTab, openShare, recordToastsAndTitles, shot, until, waitToast
} from './support/page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = process.env.HB_SOURCE_DIR || path.resolve(here, '../..');
const INDEX = path.join(SOURCE, 'src/resources/web/index.html');
const EVIL = '"><img src=x onerror=alert(1)>.txt';

const SHARES = {
  name: '书房电脑',
  saveDir: '/home/user/Downloads',
  shares: [
    { allowUpload: false, id: 's-photos', name: '家庭相册', requiresPassword: false },
    { allowUpload: true, id: 's-drop', name: '手机投递箱', requiresPassword: false },
    { allowUpload: false, id: 's-secret', name: '财务资料', requiresPassword: true }
  ]
};

function fileEntry(name, size, dir = '') {
  const p = dir ? `${dir}/${name}` : name;
  return { durationMs: 0, height: 0, isDir: false, lastModified: 1700000000000, name, path: p, size, width: 0 };
}
function dirEntry(name, dir = '') {
  return { isDir: true, lastModified: 1700000000000, name, path: dir ? `${dir}/${name}` : name, size: 0 };
}
function listing(shareId, shareName, subPath, items, allowUpload = false) {
  const cut = subPath.lastIndexOf('/');
  return {
    allowUpload, items, parentPath: cut < 0 ? '' : subPath.slice(0, cut),
    shareId, shareName, subPath, success: true
  };
}

const PHOTO_ITEMS = [
  dirEntry('2024 春节'), dirEntry('旅行'),
  fileEntry('IMG_0001.jpg', 2411724), fileEntry('IMG_0002.png', 845210), fileEntry('海边.webp', 301233),
  fileEntry('holiday.mp4', 769651507), fileEntry('song.mp3', 5242880), fileEntry('旅行清单.md', 2048),
  fileEntry('report.pdf', 1288490), fileEntry('backup.zip', 1610612736), fileEntry('data.bin', 100)
];

const IMAGES = {
  'IMG_0001.jpg': gradientPng(360, 240, [14, 165, 233], [99, 102, 241]),
  'IMG_0002.png': gradientPng(240, 320, [251, 146, 60], [236, 72, 153]),
  '海边.webp': gradientPng(320, 200, [16, 185, 129], [14, 116, 144])
};
const NOTE_PNG = gradientPng(200, 90, [250, 204, 21], [249, 115, 22]).toString('base64');

function baseRoutes(overrides = {}) {
  return {
    'GET /api/shares': () => SHARES,
    'GET /api/notes': () => [],
    ...overrides
  };
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// Opens the page on a fresh stub; run(ctx) gets { stub, page, seen }.
async function withPage(routes, run, { answer, clock } = {}) {
  const stub = await startStub({ pages: { '/': { file: INDEX } }, routes });
  const context = await browser.newContext(PHONE);
  try {
    const page = await context.newPage();
    const seen = watchPage(page, stub.origin, answer);
    if (clock) await page.clock.install();
    await page.goto(stub.origin + '/');
    await recordToastsAndTitles(page);
    await run({ stub, page, seen });
  } finally {
    await context.close();
    await stub.close();
  }
}

test('head signature equals head -c 16384 | sha256sum for files picked from disk', async () => {
  const dir = scratchDir('sig-');
  const sizes = [0, 1, 55, 56, 63, 64, 65, 119, 120, 16383, 16384, 16385, 100000];
  const files = sizes.map((size) => makeFile(dir, `f${size}.bin`, size, size + 7));
  const expected = Object.fromEntries(files.map(({ file, name }) => [name,
    execFileSync('sh', ['-c', 'head -c 16384 "$1" | sha256sum', 'sh', file]).toString().split(' ')[0]]));
  assert.equal(expected['f0.bin'], 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');

  await withPage(baseRoutes(), async ({ page }) => {
    await page.setInputFiles('#pickFiles', files.map((f) => f.file));
    const got = await page.evaluate(() => Promise.all(selectedFiles.map(
      (f) => headSignature(f).then((sig) => [f.name, sig]))));
    assert.deepEqual(Object.fromEntries(got), expected);
  });
});

test('size, speed and time texts at their unit boundaries', async () => {
  const cases = [
    ['formatSize', 0, '0 B'], ['formatSize', -5, '0 B'], ['formatSize', 1023, '1023 B'], ['formatSize', 1024, '1.0 KB'],
    ['formatSize', 1048575, '1024.0 KB'], ['formatSize', 1048576, '1.0 MB'], ['formatSize', 1073741823, '1024.0 MB'],
    ['formatSize', 1073741824, '1.00 GB'], ['formatSize', 5368709120, '5.00 GB'],
    ['formatSpeed', 0, '0 B/s'], ['formatSpeed', 512.4, '512 B/s'], ['formatSpeed', 1024, '1 KB/s'],
    ['formatSpeed', 1048575, '1024 KB/s'], ['formatSpeed', 1048576, '1.0 MB/s'], ['formatSpeed', 31457280, '30.0 MB/s'],
    ['formatTime', 0, '0秒'], ['formatTime', 59, '59秒'], ['formatTime', 60, '1分'], ['formatTime', 61, '1分1秒'],
    ['formatTime', 3599, '59分59秒'], ['formatTime', 3600, '1时'], ['formatTime', 3660, '1时1分'], ['formatTime', 7322, '2时2分']
  ];
  await withPage(baseRoutes(), async ({ page }) => {
    const got = await page.evaluate((list) => list.map(([fn, v]) => window[fn](v)), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });
});

test('page loads with its fixed texts, no console errors and no request outside its origin', async () => {
  await withPage(baseRoutes(), async ({ stub, page, seen }) => {
    await page.locator('#wsBadge', { hasText: '🟢 实时推送已连接' }).waitFor();
    await page.locator('#deviceName', { hasText: '书房电脑' }).waitFor();
    assert.equal(await page.title(), '局域网手机互传');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.match(await page.getAttribute('meta[name=viewport]', 'content'), /width=device-width.*user-scalable=no/);
    assert.equal(await page.locator('#uploadBtn').isVisible(), false, 'upload button waits for a selection');

    await openFilesTab(page);
    await page.click('.tab[data-tab="notes"]');
    await page.locator('#notesList', { hasText: '暂无历史便签' }).waitFor();
    await page.click('.tab[data-tab="upload"]');

    const paths = new Set(stub.log.map((e) => e.path));
    for (const p of ['/', '/api/shares', '/api/notes', '/ws']) assert.ok(paths.has(p), `page asked for ${p}`);
    assert.deepEqual([...paths].filter((p) => !['/', '/api/shares', '/api/notes', '/ws'].includes(p)), [], 'nothing else, not even a favicon');
    assert.deepEqual(seen.consoleErrors, []);
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.foreign, []);
  });
});

test('share, file and note names holding markup show as text and run nothing', async () => {
  const dir = scratchDir('evil-');
  const picked = makeFile(dir, EVIL, 12);
  const routes = baseRoutes({
    'GET /api/shares': () => ({ name: EVIL, shares: [{ allowUpload: true, id: 'evil', name: EVIL, requiresPassword: false }] }),
    'GET /api/dir': (e) => listing('evil', EVIL, e.query.get('subPath'),
      [dirEntry('<b>dir</b>'), fileEntry(EVIL, 12)], true),
    'GET /api/text-preview': () => ({ fileName: EVIL, success: true, text: '<script>alert(2)</script>', truncated: false }),
    'GET /api/notes': () => [
      { noteType: 'text', senderName: EVIL, text: EVIL, timestamp: 1700000000000 },
      { imageBase64: NOTE_PNG, noteType: 'image', senderName: '本机', text: EVIL, timestamp: 1700000001000 }
    ]
  });
  await withPage(routes, async ({ stub, page, seen }) => {
    await page.locator('#deviceName').filter({ hasText: 'img' }).waitFor();
    assert.equal(await page.textContent('#deviceName'), EVIL);

    await page.setInputFiles('#pickFiles', [picked.file]);
    assert.equal(await page.textContent('.chip-name'), EVIL);

    await page.click('.tab[data-tab="files"]');
    await page.locator('.share-row .row-name').first().waitFor();
    assert.equal(await page.textContent('.share-row .row-name'), EVIL);
    await page.click('.share-row');
    await page.locator('.item-row').nth(1).waitFor();
    assert.equal(await page.textContent('#filesTitle'), EVIL);
    assert.deepEqual(await page.locator('.item-row .row-name').allTextContents(), ['<b>dir</b>', EVIL]);
    assert.ok((await page.locator('#crumbs').textContent()).includes(EVIL));

    const download = await page.locator('.item-row').nth(1).locator('a').getAttribute('href');
    assert.equal(new URL(download, stub.origin).searchParams.get('path'), EVIL);

    await page.locator('.item-row').nth(1).locator('button').click();
    await page.locator('#pvStage pre', { hasText: 'alert(2)' }).waitFor();
    assert.equal(await page.textContent('#pvTitle'), EVIL);
    assert.equal(await page.textContent('#pvStage pre'), '<script>alert(2)</script>');
    const standalone = await page.getAttribute('#pvPage', 'href');
    assert.equal(new URL(standalone, stub.origin).searchParams.get('path'), EVIL);
    assert.equal(await page.getAttribute('#pvPage', 'rel'), 'noopener noreferrer');
    await page.click('#pvClose');

    await page.click('#dropGo');
    assert.equal(await page.textContent('#targetText'), `当前投递目标: ${EVIL}`);

    await page.click('.tab[data-tab="notes"]');
    await page.locator('.note').nth(1).waitFor();
    assert.deepEqual(await page.locator('.note-text').allTextContents(), [EVIL, EVIL]);

    assert.equal(await page.locator('img[src="x"]').count(), 0, 'no element made from a name');
    assert.equal(await page.locator('b').count(), 1, 'only the hint\'s own <b> exists');
    assert.equal(stub.log.filter((e) => e.path === '/x').length, 0);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.pageErrors, []);
  });
});

test('upload queue: partial file resumes, complete file is skipped, new file goes whole', async () => {
  const dir = scratchDir('queue-');
  const resumed = makeFile(dir, '断点 续传#1&x.bin', 30000, 11);
  const present = makeFile(dir, 'present.jpg', 2000, 12);
  const fresh = makeFile(dir, '新文件.mp4', 1500, 13);
  const routes = baseRoutes({
    'GET /api/upload/check': (e) => {
      const name = e.query.get('filename');
      if (name === resumed.name) return { filename: name, offset: 1000, status: 'partial' };
      if (name === present.name) return { filename: name, offset: 2000, status: 'complete' };
      return { filename: name, offset: 0, status: 'none' };
    },
    'POST /api/upload': () => ({ http: 200, body: '{"success":true}' })
  });
  await withPage(routes, async ({ stub, page }) => {
    await page.setInputFiles('#pickFiles', [resumed.file, present.file, fresh.file]);
    await page.setInputFiles('#pickImages', [present.file]);
    assert.equal(await page.textContent('#selectionSummary'), '已添加 3 个文件 (共 32.7 KB)', 'a file picked twice stays once');
    await page.click('#uploadBtn');
    await waitToast(page, '全部文件上传成功！已存入电脑');

    const checks = stub.requests('GET', '/api/upload/check');
    assert.deepEqual(checks.map((c) => [c.query.get('filename'), c.query.get('size'), c.query.get('headSig')]),
      [resumed, present, fresh].map((f) => [f.name, String(f.bytes.length), headSig(f.bytes)]));
    assert.ok(checks.every((c) => !c.query.has('shareId')), 'no drop-box target: no share items');

    const uploads = stub.requests('POST', '/api/upload');
    assert.equal(uploads.length, 2, 'the complete file is never sent');
    const cases = [
      { u: uploads[0], f: resumed, offset: 1000 },
      { u: uploads[1], f: fresh, offset: 0 }
    ];
    for (const { u, f, offset } of cases) {
      assert.equal(u.query.get('filename'), f.name);
      assert.equal(u.query.get('size'), String(f.bytes.length));
      assert.equal(u.query.get('headSig'), headSig(f.bytes));
      assert.ok(Number(u.query.get('lastModified')) > 0);
      assert.equal(u.query.get('offset'), offset ? String(offset) : null);
      assert.equal(u.headers['content-type'], 'application/octet-stream');
      assert.equal(decodeURIComponent(u.headers['x-filename']), f.name);
      assert.equal(u.headers['x-file-size'], String(f.bytes.length));
      assert.equal(u.headers['x-file-head-sig'], headSig(f.bytes));
      assert.equal(u.headers['x-file-offset'], offset ? String(offset) : undefined);
      assert.ok(u.body.equals(f.bytes.subarray(offset)), `${f.name}: body is the file from byte ${offset}`);
    }

    const toasts = await page.evaluate(() => window.__toasts);
    assert.ok(toasts.includes('present.jpg 秒传成功 (文件已存在)'));
    const titles = await page.evaluate(() => window.__titles);
    assert.ok(titles.includes(`【断点续传】 (1/3): ${resumed.name}`), titles.join(' | '));
    assert.ok(titles.includes(`正在上传 (3/3): ${fresh.name}`), titles.join(' | '));

    await page.waitForFunction(() => document.getElementById('progressCard').hidden && selectedFiles.length === 0);
    assert.equal(await page.locator('#uploadBtn').isVisible(), false);
    assert.equal(await page.textContent('#progressPercent'), '0%');
  });
});

test('upload failures stop the queue and leave the button usable', async () => {
  const dir = scratchDir('fail-');
  const first = makeFile(dir, 'first.bin', 4000, 21);
  const second = makeFile(dir, 'second.bin', 4000, 22);
  const check = () => ({ offset: 0, status: 'none' });
  const cases = [
    {
      what: 'refused by the computer',
      upload: () => ({ http: 500, body: '{"success":false,"error":"upload_interrupted"}' }),
      toast: '上传失败: first.bin'
    },
    {
      what: 'connection dropped',
      upload: Object.assign((entry, req) => req.socket.destroy(), { raw: true }),
      toast: '网络连接中断，已保留当前进度，重连后可断点续传'
    }
  ];
  for (const c of cases) {
    await withPage(baseRoutes({ 'GET /api/upload/check': check, 'POST /api/upload': c.upload }), async ({ stub, page }) => {
      await page.setInputFiles('#pickFiles', [first.file, second.file]);
      await page.click('#uploadBtn');
      await waitToast(page, c.toast);
      assert.ok(stub.requests('POST', '/api/upload').every((u) => u.query.get('filename') === 'first.bin'),
        `${c.what}: the queue stops at the failed file`);
      assert.equal(await page.isEnabled('#uploadBtn'), true, `${c.what}: button enabled again`);
      assert.equal(await page.locator('#chips .chip').count(), 2, `${c.what}: selection kept`);

      // Pressing again starts over, asking the computer first.
      const before = stub.requests('GET', '/api/upload/check').length;
      await page.click('#uploadBtn');
      await until(() => stub.requests('GET', '/api/upload/check').length > before, 'the second check');
      await waitToast(page, c.toast);
    });
  }
});

test('cancel aborts the upload and tells the computer, with the drop-box target', async () => {
  const dir = scratchDir('cancel-');
  const big = makeFile(dir, 'movie.mov', 200000, 31);
  const held = [];
  const routes = baseRoutes({
    'GET /api/dir': (e) => e.query.get('subPath') === ''
      ? listing('s-drop', '手机投递箱', '', [dirEntry('inbox')], true)
      : listing('s-drop', '手机投递箱', 'inbox', [], true),
    'GET /api/upload/check': () => ({ offset: 0, status: 'none' }),
    'POST /api/upload': Object.assign((entry, req, res) => {
      req.resume();
      held.push(res);
    }, { raw: true }),
    'POST /api/upload/cancel': () => ({ success: true })
  });
  await withPage(routes, async ({ stub, page }) => {
    await openFilesTab(page);
    await openShare(page, '手机投递箱');
    await itemRow(page, 'inbox').click();
    await page.locator('#filesBody', { hasText: '此文件夹为空' }).waitFor();
    assert.equal(await page.isVisible('#dropNotice'), true);
    await page.click('#dropGo');
    assert.equal(await page.isVisible('#panel-upload'), true, '去上传 switches to the upload tab');
    assert.equal(await page.textContent('#targetText'), '当前投递目标: 手机投递箱/inbox');

    await page.setInputFiles('#pickVideos', [big.file]);
    await page.click('#uploadBtn');
    await until(() => stub.requests('POST', '/api/upload').length === 1, 'the upload request');
    assert.equal(await page.isDisabled('#uploadBtn'), true);
    await page.click('#cancelUpload');
    await until(() => stub.requests('POST', '/api/upload/cancel').length === 1, 'the cancel request');

    const target = (e) => [e.query.get('shareId'), e.query.get('subPath'), e.query.get('password')];
    for (const e of [stub.requests('GET', '/api/upload/check')[0], stub.requests('POST', '/api/upload')[0],
                     stub.requests('POST', '/api/upload/cancel')[0]]) {
      assert.deepEqual(target(e), ['s-drop', 'inbox', ''], `${e.path} names the drop box`);
    }
    assert.equal(stub.requests('POST', '/api/upload/cancel')[0].query.get('filename'), 'movie.mov');
    await waitToast(page, '已取消上传，已彻底清理电脑端临时缓存');
    assert.equal(await page.isVisible('#progressCard'), false);
    assert.equal(await page.isEnabled('#uploadBtn'), true);
    for (const res of held) res.destroy();
  });
});

test('protected share: password asked, wrong one forgotten, right one sent with every file link', async () => {
  const answers = [null, 'wrong', ' 1234 '];
  const answer = async (d) => {
    if (d.type() !== 'prompt') { await d.accept(); return true; }
    const next = answers.shift();
    if (next === null) await d.dismiss(); else await d.accept(next);
    return true;
  };
  const routes = baseRoutes({
    'GET /api/shares': () => ({ ...SHARES, shares: [...SHARES.shares, { allowUpload: false, id: 's-gone', name: '旧共享', requiresPassword: false }] }),
    'GET /api/dir': (e) => {
      if (e.query.get('shareId') === 's-gone') {
        return { http: 400, body: '{\n    "error": "本地共享目录不存在",\n    "success": false\n}\n' };
      }
      if (e.query.get('password') !== '1234') return { http: 401, body: '{"success":false,"error":"PASSWORD_REQUIRED"}' };
      return listing('s-secret', '财务资料', '', [fileEntry('2024 账单.pdf', 52000)]);
    }
  });
  await withPage(routes, async ({ stub, page, seen }) => {
    await openFilesTab(page);
    const dirRequests = () => stub.requests('GET', '/api/dir');

    await openShare(page, '财务资料');               // prompt cancelled: nothing opens
    assert.equal(dirRequests().length, 0);

    await openShare(page, '财务资料');               // wrong password
    await until(() => seen.dialogs.some((d) => d.type === 'alert'), 'the wrong-password alert');
    assert.equal(dirRequests()[0].query.get('password'), 'wrong');
    await page.locator('.share-row').first().waitFor();
    assert.equal(await page.textContent('#filesTitle'), '电脑共享中心 (共享文件夹)');

    await openShare(page, '财务资料');               // asked again, answer trimmed
    await page.locator('.item-row').first().waitFor();
    assert.equal(dirRequests()[1].query.get('password'), '1234');
    const link = new URL(await page.locator('.item-row a').getAttribute('href'), stub.origin);
    assert.equal(link.pathname, '/api/download');
    assert.deepEqual([...link.searchParams], [['shareId', 's-secret'], ['path', '2024 账单.pdf'], ['download', '1'], ['password', '1234']]);

    await page.click('#dirReload');                  // kept for the page's lifetime
    await until(() => dirRequests().length === 3, 'the reload');
    await page.click('#dirBack');
    await page.locator('.share-row').first().waitFor();
    await openShare(page, '财务资料');
    await until(() => dirRequests().length === 4, 'the reopen');
    assert.equal(dirRequests()[3].query.get('password'), '1234');
    assert.equal(seen.dialogs.filter((d) => d.type === 'prompt').length, 3);

    await page.click('.crumb');
    await page.locator('.share-row').first().waitFor();
    await openShare(page, '旧共享');                 // other failures show the listing's error
    await until(() => seen.dialogs.length === 5, 'the failure alert');
    assert.deepEqual(seen.dialogs.filter((d) => d.type === 'alert').map((d) => d.message),
      ['访问密码错误，请重新输入', '加载失败: 本地共享目录不存在']);
    assert.equal(dirRequests()[4].query.get('password'), '', 'password always sent, empty when unknown');
  }, { answer });
});

test('live channel: badge, pushed notes and shares, reconnect after a close', async () => {
  const notes = [];
  const shares = { name: '书房电脑', shares: [SHARES.shares[0]] };
  const routes = baseRoutes({
    'GET /api/shares': () => shares,
    'GET /api/notes': () => notes,
    'GET /api/dir': () => listing('s-photos', '家庭相册', '', [fileEntry('a.txt', 1)])
  });
  await withPage(routes, async ({ stub, page, seen }) => {
    await page.locator('#wsBadge', { hasText: '🟢 实时推送已连接' }).waitFor();
    await openFilesTab(page);

    shares.shares = [...SHARES.shares];
    stub.push('{"event":"shares_updated"}');
    await page.locator('.share-row').nth(2).waitFor();

    await openShare(page, '家庭相册');
    await page.locator('.item-row').first().waitFor();
    const sharesAsked = stub.requests('GET', '/api/shares').length;
    const notesAsked = stub.requests('GET', '/api/notes').length;
    stub.push('not json');
    stub.push('{"event":"something_else"}');
    stub.push('{"event":"shares_updated"}');
    stub.push('{"event":"notes_updated"}');
    await until(() => stub.requests('GET', '/api/notes').length > notesAsked, 'the notes reload');
    assert.equal(stub.requests('GET', '/api/shares').length, sharesAsked, 'an open folder stays open');
    assert.equal(await page.textContent('#filesTitle'), '家庭相册');

    await page.click('.tab[data-tab="notes"]');
    await page.locator('#notesList', { hasText: '暂无历史便签' }).waitFor();
    notes.unshift({ noteType: 'text', senderName: '书房电脑', text: '电脑上刚复制的文字', timestamp: Date.now() });
    stub.push('{"event":"notes_updated"}');
    await page.locator('.note-text', { hasText: '电脑上刚复制的文字' }).waitFor();
    await waitToast(page, '收到最新剪贴板便签');

    stub.closeChannels();
    await page.locator('#wsBadge', { hasText: '🟡 实时通道重连中...' }).waitFor();
    assert.equal(stub.wsConnections, 1);
    await page.clock.runFor(3000);
    await page.locator('#wsBadge', { hasText: '🟢 实时推送已连接' }).waitFor();
    assert.equal(stub.wsConnections, 2);
    assert.deepEqual(seen.pageErrors, []);
  }, { clock: true });
});

test('notes: send trimmed text, image notes open in the preview', async () => {
  const notes = [
    { imageBase64: NOTE_PNG, noteType: 'image', senderName: '书房电脑', text: '', timestamp: 1700000300000 },
    { noteType: 'text', senderName: '手机端浏览器', text: 'Wi-Fi 密码: hb-2024\n第二行', timestamp: 1700000200000 }
  ];
  const routes = baseRoutes({
    'GET /api/notes': () => notes,
    'POST /api/note': (e) => {
      const text = JSON.parse(e.body.toString()).text;
      notes.unshift({ noteType: 'text', senderName: '手机端浏览器', text, timestamp: 1700000400000 });
      return { http: 200, body: '{"success":true}' };
    }
  });
  await withPage(routes, async ({ stub, page }) => {
    await page.click('.tab[data-tab="notes"]');
    await page.locator('.note').nth(1).waitFor();
    assert.equal(await page.locator('.note-text').first().textContent(), '[电脑剪贴板图片]');

    await page.fill('#noteInput', '   ');
    await page.click('#noteSend');
    await page.fill('#noteInput', '  https://192.168.1.20:8080/a?b=1  ');
    await page.click('#noteSend');
    await waitToast(page, '已成功推送到电脑！');
    await page.locator('.note').nth(2).waitFor();
    const posts = stub.requests('POST', '/api/note');
    assert.equal(posts.length, 1, 'blank text is not sent');
    assert.equal(posts[0].headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(posts[0].body.toString()), { text: 'https://192.168.1.20:8080/a?b=1' });
    assert.equal(await page.inputValue('#noteInput'), '');

    await page.locator('.note-image').click();
    assert.equal(await page.textContent('#pvTitle'), 'clipboard_image.png');
    assert.equal(await page.isVisible('#pvPage'), false);
    await page.waitForFunction(() => document.querySelector('#pvStage img').naturalWidth === 200);
    await shot(page, 'phone-note-image.png');
    await page.mouse.click(10, 10);                  // a tap outside the box closes
    assert.equal(await page.isVisible('#overlay'), false);
    await shot(page, 'phone-notes.png');
  });
});

test('main views at a phone viewport, with folder, selection and ZIP links', async () => {
  const dir = scratchDir('views-');
  const picked = [makeFile(dir, 'IMG_2024_0612.jpg', 3145728, 41), makeFile(dir, '年会视频.mp4', 5242880, 42),
                  makeFile(dir, '合同扫描件.pdf', 204800, 43)];
  const held = [];
  const routes = baseRoutes({
    'GET /api/dir': (e) => listing('s-photos', '家庭相册', e.query.get('subPath'), PHOTO_ITEMS),
    'GET /api/stream': (e) => ({ http: 200, type: 'image/png', body: IMAGES[e.query.get('path')] }),
    'GET /api/text-preview': () => ({
      fileName: '旅行清单.md', success: true, truncated: true,
      text: '# 旅行清单\n\n- 护照、签证复印件\n- 充电宝 20000mAh\n- 转换插头\n\n## 行程\n1. 6 月 12 日 出发\n2. 6 月 15 日 返回\n'
    }),
    'GET /api/download-zip': () => ({ http: 200, type: 'application/zip', headers: { 'Content-Disposition': 'attachment; filename="x.zip"' }, body: 'PK' }),
    'GET /api/upload/check': (e) => e.query.get('filename') === '年会视频.mp4'
      ? { offset: 2097152, status: 'partial' } : { offset: 0, status: 'none' },
    'POST /api/upload': Object.assign((entry, req, res) => {
      if (entry.query.get('filename') !== '年会视频.mp4') {
        req.resume();
        req.on('end', () => res.end('{"success":true}'));
        return;
      }
      req.resume();
      held.push(res);
    }, { raw: true }),
    'POST /api/upload/cancel': () => ({ success: true })
  });
  await withPage(routes, async ({ stub, page }) => {
    await page.locator('#wsBadge', { hasText: '🟢 实时推送已连接' }).waitFor();
    await page.setInputFiles('#pickFiles', picked.map((f) => f.file));
    await shot(page, 'phone-upload.png');

    await page.click('#uploadBtn');
    await until(() => held.length === 1, 'the held upload');
    await page.waitForFunction(() => document.getElementById('progressTitle').textContent.startsWith('【断点续传】'));
    await page.waitForFunction(() => document.getElementById('progressPercent').textContent === '100%');
    assert.match(await page.textContent('#statBytes'), /^5\.0 MB \/ 5\.0 MB \(已续传 2\.0 MB\)$/);
    await shot(page, 'phone-uploading.png');
    await page.click('#cancelUpload');
    for (const res of held) res.destroy();
    await page.locator('#toast').waitFor({ state: 'hidden' });

    await openFilesTab(page);
    await shot(page, 'phone-shares.png');
    await openShare(page, '家庭相册');
    await page.locator('.item-row').first().waitFor();
    await shot(page, 'phone-folder.png');

    const zips = () => stub.requests('GET', '/api/download-zip');
    const download = async (click) => {
      const [d] = await Promise.all([page.waitForEvent('download'), click()]);
      await d.cancel().catch(() => {});
    };
    await download(() => page.click('#dirZip'));
    await download(() => itemRow(page, '旅行').locator('button').click());
    await page.click('#dirSelect');
    await itemRow(page, 'IMG_0001.jpg').click();
    await itemRow(page, '旅行').click();
    assert.equal(await page.textContent('#selCount'), '已选 2 项');
    await shot(page, 'phone-select.png');
    await download(() => page.click('#selZip'));
    assert.deepEqual(zips().map((z) => [...z.query]), [
      [['shareId', 's-photos'], ['paths', '[""]']],
      [['shareId', 's-photos'], ['path', '旅行']],
      [['shareId', 's-photos'], ['paths', '["旅行","IMG_0001.jpg"]']]
    ]);
    await page.click('#selAll');
    assert.equal(await page.textContent('#selCount'), `已选 ${PHOTO_ITEMS.length} 项`);
    await page.click('#selAll');
    assert.equal(await page.textContent('#selCount'), '已选 0 项');
    await page.click('#selCancel');
    assert.equal(await page.isVisible('#selectBar'), false);

    await itemRow(page, '旅行清单.md').click();
    await page.locator('#pvStage pre', { hasText: '护照' }).waitFor();
    assert.ok((await page.textContent('#pvStage pre')).endsWith('\n\n... (文件较大，仅在线显示前 256 KB，请下载查看完整内容)'));
    await shot(page, 'phone-preview-text.png');
    await page.click('#pvClose');

    await itemRow(page, 'IMG_0002.png').click();
    await page.waitForFunction(() => document.querySelector('#pvStage img')?.naturalWidth > 0);
    assert.equal(await page.textContent('#pvCounter'), '2 / 3');
    await shot(page, 'phone-preview-image.png');
    const swipe = async (dx) => page.evaluate((d) => {
      const stage = document.getElementById('pvStage');
      const touch = (x) => [new Touch({ identifier: 1, target: stage, clientX: x, clientY: 300 })];
      stage.dispatchEvent(new TouchEvent('touchstart', { changedTouches: touch(200), touches: touch(200) }));
      stage.dispatchEvent(new TouchEvent('touchend', { changedTouches: touch(200 + d) }));
    }, dx);
    const steps = [
      [() => page.click('#pvNext'), '3 / 3', '海边.webp'],
      [() => page.click('#pvNext'), '1 / 3', 'IMG_0001.jpg'],   // wraps around
      [() => swipe(80), '3 / 3', '海边.webp'],                 // to the right: back
      [() => swipe(-80), '1 / 3', 'IMG_0001.jpg'],             // to the left: forward
      [() => swipe(-30), '1 / 3', 'IMG_0001.jpg']              // too short
    ];
    for (const [act, counter, title] of steps) {
      await act();
      assert.deepEqual([await page.textContent('#pvCounter'), await page.textContent('#pvTitle')], [counter, title]);
    }

    await page.click('#pvClose');
    await itemRow(page, 'holiday.mp4').locator('button').click();
    assert.equal(await page.locator('#pvStage video[autoplay][controls]').count(), 1);
    await page.click('#pvClose');
    assert.equal(await page.locator('#pvStage video').count(), 0, 'closing unloads the player');
    await itemRow(page, 'data.bin').click();
    assert.equal(await page.isVisible('#overlay'), false, 'a tap on a file that cannot be previewed opens nothing');
  });
});
