// The preview page and the short-link page in a real browser, filled the way the
// server fills them (every value HTML-escaped, the single quote included; the content
// fragment as built HTML), with screenshots at a phone viewport.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStub } from './support/stub-server.mjs';
import { launchBrowser, PHONE, artifactDir, watchPage } from './support/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = process.env.HB_SOURCE_DIR || path.resolve(here, '../..');
const WEB = path.join(SOURCE, 'src/resources/web');
const EVIL = '"><img src=x onerror=alert(1)>\'.txt';

const escapeHtml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&quot;').replace(/'/g, '&#39;');

// One pass over the template: a value that holds a placeholder is not filled again.
function fill(name, values) {
  const template = fs.readFileSync(path.join(WEB, name), 'utf8');
  return template.replace(/\{\{([A-Z_]+)\}\}/g, (all, key) => (key in values ? values[key] : all));
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

async function withPage(pages, routes, run, { init, permissions } = {}) {
  const stub = await startStub({ pages, routes });
  const context = await browser.newContext(PHONE);
  try {
    if (permissions) await context.grantPermissions(permissions, { origin: stub.origin });
    const page = await context.newPage();
    if (init) await page.addInitScript(init);
    const seen = watchPage(page, stub.origin);
    await run({ stub, page, seen });
  } finally {
    await context.close();
    await stub.close();
  }
}

function tokenPage(token, displayName, singleFile) {
  return {
    text: fill('share_token.html', {
      TOKEN: escapeHtml(token), DISPLAY_NAME: escapeHtml(displayName), IS_SINGLE_FILE: singleFile ? 'true' : 'false'
    })
  };
}

test('short-link page: folders, sub-folders and downloads, names shown as text', async () => {
  const token = 'Ab3dE5gH7j';
  const display = '<b>年度&"报告"</b> {{TOKEN}}';
  const listings = {
    '': [{ isDir: true, name: '季度 数据', relToToken: '季度 数据', size: 0 },
         { isDir: false, name: EVIL, relToToken: EVIL, size: 2048 },
         { isDir: false, name: '总结.pdf', relToToken: '总结.pdf', size: 3355443 }],
    '季度 数据': [{ isDir: false, name: 'Q1#&.xlsx', relToToken: '季度 数据/Q1#&.xlsx', size: 1073741824 }]
  };
  const routes = {
    'GET /api/token/dir': (e) => ({ items: listings[e.query.get('subPath')], success: true })
  };
  await withPage({ '/s/x': tokenPage(token, display, false) }, routes, async ({ stub, page, seen }) => {
    await page.goto(stub.origin + '/s/x');
    await page.locator('.row').nth(2).waitFor();
    assert.equal(await page.title(), `专属分享 - ${display}`);
    assert.equal(await page.textContent('h1'), display);
    assert.deepEqual(await page.locator('.row-name').allTextContents(), ['季度 数据', EVIL, '总结.pdf']);
    assert.deepEqual(await page.locator('.row-detail').allTextContents(), ['文件夹', '2.0 KB', '3.2 MB']);
    assert.equal(await page.isVisible('#upButton'), false);
    assert.equal(await page.getAttribute('#zipLink', 'href'), `/api/token/zip?token=${token}`);
    assert.equal(await page.isVisible('#zipLink'), true);
    const href = new URL(await page.locator('.row a').first().getAttribute('href'), stub.origin);
    assert.equal(href.pathname, '/api/token/download');
    assert.deepEqual([...href.searchParams], [['token', token], ['path', EVIL], ['download', '1']]);
    await page.screenshot({ path: path.join(artifactDir(), 'share-token.png') });

    await page.locator('.row', { hasText: '季度 数据' }).click();
    await page.locator('.row-name', { hasText: 'Q1' }).waitFor();
    assert.deepEqual(await page.locator('.row-detail').allTextContents(), ['1.00 GB']);
    assert.equal(await page.isVisible('#upButton'), true);
    const sub = new URL(await page.locator('.row a').getAttribute('href'), stub.origin);
    assert.equal(sub.searchParams.get('path'), '季度 数据/Q1#&.xlsx');
    await page.click('#upButton');
    await page.locator('.row').nth(2).waitFor();
    assert.equal(await page.isVisible('#upButton'), false);

    assert.deepEqual(stub.requests('GET', '/api/token/dir').map((e) => [...e.query]), [
      [['token', token], ['subPath', '']], [['token', token], ['subPath', '季度 数据']], [['token', token], ['subPath', '']]
    ]);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.consoleErrors, []);
    assert.deepEqual(seen.foreign, []);
  });
});

test('short-link page: single file hides the ZIP button; failures show their text', async () => {
  const cases = [
    { what: 'single file', single: true, reply: () => ({ items: [{ isDir: false, name: 'a.mp4', relToToken: 'a.mp4', size: 10 }], success: true }), zip: false, text: 'a.mp4' },
    { what: 'expired', reply: () => ({ http: 403, body: '{"success":false,"error":"分享链接已过期或无效"}' }), text: '分享链接已过期或无效' },
    { what: 'no error text', reply: () => ({ http: 404, body: '{"success":false}' }), text: '分享链接已失效或过期' },
    { what: 'empty folder', reply: () => ({ items: [], success: true }), text: '此目录为空' },
    { what: 'network', reply: Object.assign((e, req) => req.socket.destroy(), { raw: true }), text: '网络请求失败' }
  ];
  for (const c of cases) {
    const routes = { 'GET /api/token/dir': c.reply };
    await withPage({ '/s/t': tokenPage('tok', 'x', !!c.single) }, routes, async ({ stub, page }) => {
      await page.goto(stub.origin + '/s/t');
      await page.locator('#list', { hasText: c.text }).waitFor();
      assert.equal(await page.isVisible('#zipLink'), c.zip !== false, `${c.what}: ZIP button`);
    });
  }
});

test('preview page: name and size as text, links filled, copy puts the stream link on the clipboard', async () => {
  const streamUrl = '/api/stream?shareId=s1&path=docs/my%20file%231.txt&password=a%26b';
  const downloadUrl = '/api/download?shareId=s1&path=docs/my%20file%231.txt&download=1&password=a%26b';
  const text = '# 会议纪要 {{STREAM_URL}}\n\n1. 讨论 <script>alert(3)</script> 上线计划\n2. 确认 & 分工\n';
  const content = `<div class="text-wrap"><pre><code>${escapeHtml(text)}</code></pre></div>`;
  const html = fill('preview.html', {
    FILE_NAME: escapeHtml(EVIL), FILE_SIZE: '1.5 KB', DOWNLOAD_URL: escapeHtml(downloadUrl),
    STREAM_URL: escapeHtml(streamUrl), CONTENT_HTML: content
  });
  const cases = [
    { what: 'clipboard interface', permissions: ['clipboard-read', 'clipboard-write'] },
    {
      what: 'selection copy (plain-HTTP LAN address)',
      init: () => {
        Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
        document.addEventListener('copy', (e) => { window.__copied = e.target && e.target.value; });
      }
    }
  ];
  for (const c of cases) {
    await withPage({ '/preview': { text: html } }, {}, async ({ stub, page, seen }) => {
      await page.goto(stub.origin + '/preview');
      assert.equal(await page.title(), `在线预览 - ${EVIL}`);
      assert.equal(await page.textContent('.file-name'), EVIL);
      assert.equal(await page.getAttribute('.file-name', 'title'), EVIL);
      assert.equal(await page.textContent('.size-badge'), '1.5 KB');
      assert.equal(await page.getAttribute('a.btn-primary', 'href'), downloadUrl);
      assert.equal(await page.getAttribute('a.back', 'href'), '/');
      assert.equal(await page.textContent('code'), text, 'a placeholder inside the file stays as written');

      await page.click('#copyLink');
      await page.locator('#copyToast', { hasText: '已复制流媒体直链至剪贴板' }).waitFor();
      const copied = c.permissions
        ? await page.evaluate(() => navigator.clipboard.readText())
        : await page.evaluate(() => window.__copied);
      assert.equal(copied, stub.origin + streamUrl, c.what);
      if (c.permissions) await page.screenshot({ path: path.join(artifactDir(), 'preview-page.png') });
      await page.locator('#copyToast').waitFor({ state: 'hidden' });

      assert.equal(await page.locator('img[src="x"]').count(), 0);
      assert.deepEqual(seen.dialogs, []);
      assert.deepEqual(seen.pageErrors, []);
      assert.deepEqual(seen.foreign, []);
    }, c);
  }
});

test('preview page around each kind of content fragment (screenshots)', async () => {
  const stream = '/api/stream?shareId=s1&path=v/clip.mkv';
  const fragments = {
    video: '<div class="media-wrap"><video id="videoPlayer" controls autoplay playsinline preload="metadata" ' +
      'style="width:100%; max-height:75vh; background:#000; border-radius:8px; outline:none;">' +
      `<source src="${stream}" type="video/x-matroska">您的浏览器暂不支持直接播放此视频格式。</video>` +
      '<div style="margin-top:14px; background:#451a03; border:1px solid #78350f; color:#fed7aa; padding:10px 14px; ' +
      'border-radius:8px; font-size:13px; line-height:1.5;">💡 <b>解码提示</b>：该视频为 <b>.MKV</b> 封装，部分浏览器（如 Edge/Chrome）' +
      '受系统硬件解码器限制可能无法直接解码画面。如黑屏或提示格式不支持，请在电脑客户端点击【调用系统播放器即时播放】（零等待秒播）或点击右上角【下载文件】。</div>' +
      '<div class="shortcuts">快捷操作：空格 播放/暂停 · 左右键 快进/快退 5 秒 · 上下键 音量调节 · F 网页全屏</div></div>',
    audio: '<div class="audio-wrap"><div style="font-size:64px; margin-bottom:12px;">🎵</div>' +
      '<div style="font-size:18px; font-weight:600; color:#f8fafc; margin-bottom:6px;">晚风.flac</div>' +
      '<div style="font-size:13px; color:#94a3b8; margin-bottom:24px;">大小: 28.4 MB</div>' +
      `<audio controls autoplay style="width:100%; max-width:480px;"><source src="${stream}" type="audio/flac"></audio></div>`,
    other: '<div class="other-wrap"><div style="font-size:64px; margin-bottom:12px;">📄</div>' +
      '<div style="font-size:18px; font-weight:600; color:#f8fafc; margin-bottom:6px;">安装包.tar.gz</div>' +
      '<div style="font-size:13px; color:#94a3b8; margin-bottom:24px;">该文件格式不支持在浏览器中直接预览</div>' +
      '<a class="btn-dl-large" href="/api/download?shareId=s1&amp;path=a.tar.gz&amp;download=1">📥 下载到本地查看 (12.0 MB)</a></div>'
  };
  for (const [kind, content] of Object.entries(fragments)) {
    const html = fill('preview.html', {
      FILE_NAME: kind, FILE_SIZE: '12.0 MB', DOWNLOAD_URL: '/api/download?shareId=s1&amp;path=x&amp;download=1',
      STREAM_URL: escapeHtml(stream), CONTENT_HTML: content
    });
    const routes = { 'GET /api/stream': () => ({ http: 404, type: 'text/plain', body: 'File does not exist' }) };
    await withPage({ '/preview': { text: html } }, routes, async ({ stub, page, seen }) => {
      await page.goto(stub.origin + '/preview');
      await page.screenshot({ path: path.join(artifactDir(), `preview-page-${kind}.png`), animations: 'disabled' });
      assert.deepEqual(seen.pageErrors, [], kind);
      assert.deepEqual(seen.foreign, [], kind);
    });
  }
});
