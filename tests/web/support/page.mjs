// Steps and fixtures the phone page tests share, whichever server answers the page.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { artifactDir } from './browser.mjs';

// Records every toast and every upload title, in order (window.__toasts, __titles).
export function recordToastsAndTitles(page) {
  return page.evaluate(() => {
    window.__toasts = [];
    window.__titles = [];
    const toastNode = document.getElementById('toast');
    new MutationObserver(() => { if (!toastNode.hidden) window.__toasts.push(toastNode.textContent); })
      .observe(toastNode, { childList: true, characterData: true, subtree: true, attributes: true });
    const titleNode = document.getElementById('progressTitle');
    new MutationObserver(() => window.__titles.push(titleNode.textContent))
      .observe(titleNode, { childList: true, characterData: true, subtree: true });
  });
}

export async function until(condition, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function waitToast(page, text) {
  return page.waitForFunction((t) => window.__toasts.includes(t), text);
}

export function shot(page, name) {
  return page.screenshot({ path: path.join(artifactDir(), name), animations: 'disabled' });
}

// A file of seeded pseudo-random bytes.
export function makeFile(dir, name, size, seed = 1) {
  const bytes = Buffer.alloc(size);
  let x = seed >>> 0;
  for (let i = 0; i < size; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    bytes[i] = x >>> 24;
  }
  const file = path.join(dir, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  return { file, name, bytes };
}

export function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

export function headSig(bytes) {
  return sha256(bytes.subarray(0, 16384));
}

// The folder row whose name is exactly `name`.
export function itemRow(page, name) {
  return page.locator('.item-row').filter({ has: page.locator('.row-name').getByText(name, { exact: true }) });
}

export async function openFilesTab(page) {
  await page.click('.tab[data-tab="files"]');
  await page.locator('#filesTitle', { hasText: '电脑共享中心 (共享文件夹)' }).waitFor();
}

export async function openShare(page, name) {
  await page.locator('.share-row', { hasText: name }).click();
}
