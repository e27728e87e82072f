// Debian's chromium driven by playwright-core, a phone-sized context, and the watchers
// every page test shares (console errors, script errors, requests leaving the origin,
// dialogs).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export function findChromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch { /* next */ }
  }
  return null;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    // Chromium's own sandbox refuses to start as root; anyone else keeps it.
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run']
  });
}

export const PHONE = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
  locale: 'zh-CN'
};

export function artifactDir() {
  const base = process.env.HB_BINARY_DIR || path.join(os.tmpdir(), 'halcyonbridge');
  const dir = path.join(base, 'test-artifacts', 'web');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function scratchDir(prefix) {
  return fs.mkdtempSync(path.join(process.env.HB_TEST_TMP || os.tmpdir(), prefix));
}

// Records what must not happen on a page. Dialogs are recorded and dismissed unless
// the test answers them itself (answer(dialog) returning true).
export function watchPage(page, origin, answer) {
  const seen = { consoleErrors: [], pageErrors: [], foreign: [], dialogs: [] };
  const wsOrigin = origin.replace(/^http/, 'ws');
  page.on('console', (m) => { if (m.type() === 'error') seen.consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => seen.pageErrors.push(String(e)));
  page.on('request', (r) => {
    const url = r.url();
    // chrome: and chrome-extension: are the browser's own viewers (the PDF viewer), not the network.
    if (!url.startsWith(origin + '/') && !/^(data|chrome|chrome-extension):/.test(url)) seen.foreign.push(url);
  });
  page.on('websocket', (ws) => {
    if (!ws.url().startsWith(wsOrigin + '/')) seen.foreign.push(ws.url());
  });
  page.on('dialog', async (d) => {
    seen.dialogs.push({ type: d.type(), message: d.message() });
    if (!(answer && await answer(d))) await d.dismiss();
  });
  return seen;
}
