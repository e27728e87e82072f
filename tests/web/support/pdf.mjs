// PDF fixtures and Chromium's own PDF viewer, for the tests of files shown inline.

// The extension origin of Chromium's built-in PDF viewer.
export const PDF_VIEWER = 'chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/';

// A one-page PDF with one line of text and a correct cross-reference table.
export function makePdf(text) {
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

// The viewer's frame once Chromium has attached it to a PDF in the page; null when it
// has not within timeoutMs (a blocked PDF shows an error page instead).
export async function waitForPdfViewer(page, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const viewer = page.frames().find((f) => f.url().startsWith(PDF_VIEWER));
    if (viewer || Date.now() > end) return viewer || null;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// How far the viewer got with the document ("success", "failed", ...), read from its
// own element: an internal of this Chromium, for reports only, never for assertions.
export async function pdfViewerLoadState(viewer, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let state = 'unknown';
  while (Date.now() < end) {
    state = await viewer.evaluate(() => String(document.querySelector('pdf-viewer')?.loadState_))
      .catch((e) => `unreadable: ${e.message}`);
    if (state === 'success' || state === 'failed') break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return state;
}
