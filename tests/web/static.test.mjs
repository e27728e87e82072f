// Source checks of the three web pages: no HTML-string sinks, no inline handlers, no
// outside resources, new tabs without an opener, template placeholders only where
// the server's HTML escaping makes them inert, and the pages' fixed texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = process.env.HB_SOURCE_DIR || path.resolve(here, '../..');
const WEB = path.join(SOURCE, 'src/resources/web');
const PAGES = ['index.html', 'preview.html', 'share_token.html'];
const read = (name) => fs.readFileSync(path.join(WEB, name), 'utf8');

// [start, end) ranges of the bodies of <script> and <style> elements.
function elementBodies(html, tag) {
  const ranges = [];
  const open = new RegExp(`<${tag}\\b[^>]*>`, 'gi');
  let m;
  while ((m = open.exec(html))) {
    const start = m.index + m[0].length;
    const end = html.toLowerCase().indexOf(`</${tag}>`, start);
    ranges.push([start, end < 0 ? html.length : end]);
    open.lastIndex = ranges.at(-1)[1];
  }
  return ranges;
}

function markupOnly(html) {
  let out = '';
  let at = 0;
  for (const [s, e] of [...elementBodies(html, 'script'), ...elementBodies(html, 'style')].sort((a, b) => a[0] - b[0])) {
    out += html.slice(at, s);
    at = e;
  }
  return out + html.slice(at);
}

const scripts = (html) => elementBodies(html, 'script').map(([s, e]) => html.slice(s, e)).join('\n');

test('pages build their DOM without HTML strings or inline handlers', () => {
  for (const name of PAGES) {
    const html = read(name);
    for (const sink of [/\binnerHTML\b/, /\bouterHTML\b/, /\binsertAdjacentHTML\b/, /document\s*\.\s*write/,
                        /\beval\s*\(/, /new\s+Function\b/]) {
      assert.doesNotMatch(html, sink, `${name}: ${sink}`);
    }
    assert.doesNotMatch(markupOnly(html), /<[a-z][^>]*\son[a-z]+\s*=/i, `${name}: inline on*= handler`);
    assert.doesNotMatch(scripts(html), /\.on[a-z]+\s*=(?!=)/, `${name}: handler property assignment`);
    assert.doesNotMatch(scripts(html), /setAttribute\(\s*['"]on/i, `${name}: handler set as attribute`);
    assert.doesNotMatch(html, /javascript:/i, `${name}: javascript: URL`);
  }
});

test('pages load no outside resource', () => {
  for (const name of PAGES) {
    const html = read(name);
    assert.doesNotMatch(html, /\b(?:https?|wss?|ftp):\/\//i, `${name}: absolute URL`);
    for (const m of html.matchAll(/<link\b[^>]*>/gi)) {
      assert.equal(m[0], '<link rel="icon" href="data:,">', `${name}: only the empty icon (no favicon request)`);
    }
    const css = elementBodies(html, 'style').map(([s, e]) => html.slice(s, e)).join('\n') +
      [...html.matchAll(/\sstyle="([^"]*)"/g)].map((m) => m[1]).join('\n');
    assert.doesNotMatch(css, /@import|@font-face|url\((?!\s*["']?data:)/i, `${name}: CSS resource`);
    const markup = markupOnly(html);
    for (const m of markup.matchAll(/\s(src|href|action|poster|data)\s*=\s*"([^"]*)"/gi)) {
      const value = m[2];
      const ok = value.startsWith('/') && !value.startsWith('//') || value.startsWith('{{') || value.startsWith('data:');
      assert.ok(ok, `${name}: ${m[1]}="${value}" must be a path on the page's own origin`);
    }
    for (const m of markup.matchAll(/<a\b[^>]*target="_blank"[^>]*>/gi)) {
      assert.match(m[0], /rel="[^"]*noopener/, `${name}: ${m[0]}`);
    }
    for (const m of scripts(html).matchAll(/window\.open\(([^)]*)\)/g)) {
      assert.match(m[1], /noopener/, `${name}: window.open without noopener`);
    }
  }
});

test('pages are Chinese, phone-sized, and script and style are inline', () => {
  for (const name of PAGES) {
    const html = read(name);
    assert.match(html, /<html lang="zh-CN">/, name);
    assert.match(html, /<meta charset="utf-8">/i, name);
    assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1\.0, maximum-scale=1\.0, user-scalable=no">/, name);
    assert.doesNotMatch(html, /<script\b[^>]*\bsrc=/i, `${name}: external script`);
  }
});

test('template placeholders stand only in text or double-quoted attributes, never in script', () => {
  const expected = {
    'preview.html': { FILE_NAME: 3, FILE_SIZE: 1, DOWNLOAD_URL: 1, STREAM_URL: 1, CONTENT_HTML: 1 },
    'share_token.html': { TOKEN: 2, DISPLAY_NAME: 2, IS_SINGLE_FILE: 1 },
    'index.html': {}
  };
  for (const [name, counts] of Object.entries(expected)) {
    const html = read(name);
    const found = {};
    const scriptRanges = elementBodies(html, 'script');
    const styleRanges = elementBodies(html, 'style');
    for (const m of html.matchAll(/\{\{([A-Z_]+)\}\}/g)) {
      found[m[1]] = (found[m[1]] || 0) + 1;
      const at = m.index;
      const where = `${name}: {{${m[1]}}} at offset ${at}`;
      assert.ok(!scriptRanges.some(([s, e]) => at >= s && at < e), `${where} is inside a script`);
      assert.ok(!styleRanges.some(([s, e]) => at >= s && at < e), `${where} is inside a style`);
      const tagOpen = html.lastIndexOf('<', at);
      const tagClose = html.lastIndexOf('>', at);
      if (tagOpen > tagClose) {
        const inTag = html.slice(tagOpen, at);
        const quotes = (inTag.match(/"/g) || []).length;
        assert.ok(quotes % 2 === 1 && /="[^"]*$/.test(inTag), `${where} is not inside a double-quoted attribute value`);
      } else if (m[1] === 'CONTENT_HTML') {
        assert.match(html.slice(tagOpen, tagClose + 1), /^<main\b/, `${where} fills the main area`);
      }
    }
    assert.deepEqual(found, counts, `${name}: placeholders and their occurrences`);
  }
});

test('pages carry their fixed texts', () => {
  const texts = {
    'index.html': [
      '<title>局域网手机互传</title>', '💻', '电脑互传服务', '局域网高速通道 · 免安装极速收发照片与文件',
      '⚪ 实时同步连接中...', '添加手机照片 / 视频 / 文件', '📷', '照片相册', '相册选照片', '🎬', '视频相册',
      '相册选视频(4K)', '📁', '所有文件', '文档/压缩包等', '💡', '<b>提示</b>：手机系统将照片与视频分别归类。选照片请点「📷 照片相册」，选视频请点「🎬 视频相册」，可多次挑选并在下方列表统一上传！',
      '清空已选', '正在上传...', '0%', '⚡ 速度:', '⏱️ 剩余:', '📊 进度:', '>--<', '0 B / 0 B', '取消上传',
      '立即上传到电脑', '电脑共享中心', '正在加载电脑共享内容...', '发送文字到电脑剪贴板', '电脑最近便签',
      '(自动实时同步)', '正在同步便签...', '正在加载文本内容...', '📤', '上传到电脑', '电脑文件', '📋', '便签互传',
      '输入网址、长文本或账号密码，发送后电脑端可一键复制...', '发送文字到电脑', '⬅️ 返回', '🔄', '☑ 批量', '📦 打包',
      '📥 投递箱目录：您可以直接向此电脑文件夹投递文件', '去上传', '全选', '📦 打包下载 ZIP', '取消', '🔗 独立页',
      '⬇️ 下载原文件', "'🏠 共享根'", "'⬇️ 下载'", "'▶️ 播放'", "'🎵 试听'", "'📖 阅读'", "'👁️ 预览'",
      "'📥 投递箱'", "'只读共享'", "'🔒 密码保护'", "'文件夹'", "'此文件夹为空'", "'电脑暂未开启文件夹共享'",
      "'请在电脑端「局域网文件夹共享」中点击添加'", "'连接电脑失败，请确认手机与电脑在同一局域网'", "'加载目录出错'",
      "'该共享文件夹已受保护，请输入访问密码 (PIN):'", "'访问密码错误，请重新输入'", "'加载失败: '", "'未知错误'",
      "'电脑共享中心 (共享文件夹)'", "'当前投递目标: '", "' 秒传成功 (文件已存在)'", "'【断点续传】'", "'正在上传'",
      "' (已续传 '", "'即将完成'", "'上传失败: '", "'网络连接中断，已保留当前进度，重连后可断点续传'",
      "'全部文件上传成功！已存入电脑'", "'已取消上传，已彻底清理电脑端临时缓存'", "'已添加 '", "' 个文件 (共 '",
      "'大小: '", "'\\n\\n... (文件较大，仅在线显示前 256 KB，请下载查看完整内容)'", "'文本加载失败: '", "'网络加载失败'",
      "'此格式暂不支持在线预览，请直接下载'", "'clipboard_image.png'", "'[电脑剪贴板图片]'", "'暂无历史便签'",
      "'已成功推送到电脑！'", "'🟢 实时推送已连接'", "'收到最新剪贴板便签'", "'🟡 实时通道重连中...'", "'⚪ 基础模式'",
      "'已选 '", "' 项'", "'🎬'", "'🖼️'", "'📄'"
    ],
    'preview.html': ['<title>在线预览 - {{FILE_NAME}}</title>', 'href="/">⬅️ 返回列表</a>', '📋 复制直链',
                     'href="{{DOWNLOAD_URL}}">📥 下载文件</a>', '已复制流媒体直链至剪贴板'],
    'share_token.html': ['<title>专属分享 - {{DISPLAY_NAME}}</title>', '🔒 专属安全直达分享',
                         '此链接仅限访问当前授权内容，电脑其他共享目录已隔离保护', '授权文件列表', '⬅️ 上一级',
                         'href="/api/token/zip?token={{TOKEN}}">📦 打包下载全部</a>', '正在加载授权内容...',
                         "'文件夹'", "'分享链接已失效或过期'", "'此目录为空'", "'网络请求失败'", "'⬇️ 下载'"]
  };
  for (const [name, list] of Object.entries(texts)) {
    const html = read(name);
    const missing = list.filter((t) => !html.includes(t));
    assert.deepEqual(missing, [], `${name}: texts missing`);
  }
});
