// Files shown inline go out with "X-Content-Type-Options: nosniff" and
// "Content-Security-Policy: sandbox" (the server's exact reply head is pinned in
// tst_webfileserving). Here a real browser shows what that header set does: an HTML
// or SVG file from a share runs no script on the server's origin, where the phone page
// keeps share passwords, while a PDF still opens in the browser's viewer, on its own
// and in the preview page's frame.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStub } from './support/stub-server.mjs';
import { launchBrowser } from './support/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = process.env.HB_SOURCE_DIR || path.resolve(here, '../..');
const INLINE = { 'X-Content-Type-Options': 'nosniff', 'Content-Security-Policy': 'sandbox' };
const PDF_VIEWER = 'chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/';

// A one-page PDF with a correct cross-reference table.
function makePdf(text) {
  const stream = `BT /F1 24 Tf 40 100 Td (${text}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'
  ];
  let out = '%PDF-1.4\n';
  const offsets = objects.map((o, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

function fill(name, values) {
  const template = fs.readFileSync(path.join(SOURCE, 'src/resources/web', name), 'utf8');
  return template.replace(/\{\{([A-Z_]+)\}\}/g, (all, key) => (key in values ? values[key] : all));
}

const file = (type, body, headers) => () => ({ http: 200, type, body, headers });

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

async function withStub(routes, pages, run) {
  const stub = await startStub({ routes, pages });
  const context = await browser.newContext();
  try {
    await run({ stub, page: await context.newPage() });
  } finally {
    await context.close();
    await stub.close();
  }
}

async function waitForViewer(page) {
  for (let i = 0; i < 100; i++) {
    if (page.frames().some((f) => f.url().startsWith(PDF_VIEWER))) return true;
    await page.waitForTimeout(100);
  }
  return false;
}

test('a PDF served inline with the sandbox header opens in the viewer, alone and in the preview frame', async () => {
  const stream = '/api/stream?shareId=s1&path=paper.pdf';
  const preview = fill('preview.html', {
    FILE_NAME: 'paper.pdf', FILE_SIZE: '1 KB', DOWNLOAD_URL: '/api/download?shareId=s1&amp;path=paper.pdf&amp;download=1',
    STREAM_URL: '/api/stream?shareId=s1&amp;path=paper.pdf',
    CONTENT_HTML: '<div style="width:100%; height:82vh;"><iframe src="/api/stream?shareId=s1&amp;path=paper.pdf" ' +
      'style="width:100%; height:100%; border:none; border-radius:8px;"></iframe></div>'
  });
  const routes = { 'GET /api/stream': file('application/pdf', makePdf('Hello PDF'), INLINE) };
  await withStub(routes, { '/preview': { text: preview } }, async ({ stub, page }) => {
    await page.goto(stub.origin + stream);
    assert.ok(await waitForViewer(page), 'viewer for the PDF itself');
    await page.goto(stub.origin + '/preview');
    assert.ok(await waitForViewer(page), 'viewer in the preview frame');
  });
});

test('HTML and SVG files served inline with the sandbox header run no script (and do without it)', async () => {
  // Each script marks the document; inline scripts and the image's error handler run
  // before the load event, so the marks are there by then or never.
  const html = '<!DOCTYPE html><html><p>x</p><script>document.documentElement.dataset.script = "ran"</script>' +
    '<img src="/none" onerror="document.documentElement.dataset.handler = \'ran\'"></html>';
  const svg = '<svg xmlns="http://www.w3.org/2000/svg"><script>document.documentElement.setAttribute("data-script", "ran")</script></svg>';
  const routes = {
    'GET /page.html': file('text/html; charset=utf-8', html, INLINE),
    'GET /image.svg': file('image/svg+xml', svg, INLINE),
    'GET /open.html': file('text/html; charset=utf-8', html, {}),
    'GET /open.svg': file('image/svg+xml', svg, {}),
    'GET /none': () => ({ http: 404, type: 'text/plain', body: '' })
  };
  const marks = (page) => page.evaluate(() => [document.documentElement.getAttribute('data-script'),
                                              document.documentElement.getAttribute('data-handler')]);
  await withStub(routes, {}, async ({ stub, page }) => {
    for (const target of ['/page.html', '/image.svg']) {
      await page.goto(stub.origin + target, { waitUntil: 'load' });
      assert.deepEqual(await marks(page), [null, null], target);
    }
    // The probes themselves work: the same files without the headers run their script.
    await page.goto(stub.origin + '/open.html', { waitUntil: 'load' });
    assert.deepEqual(await marks(page), ['ran', 'ran']);
    await page.goto(stub.origin + '/open.svg', { waitUntil: 'load' });
    assert.deepEqual(await marks(page), ['ran', null]);
  });
});
