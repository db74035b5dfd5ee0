// A small client of the browser's DevTools protocol over --remote-debugging-pipe:
// Debian's Chromium, headless, no download and no packages. Messages are JSON,
// each ended by a zero byte, on the browser's descriptors 3 (to it) and 4
// (from it).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function launchBrowser({ lang = 'en-US', width = 900, height = 700 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'vu-web-chromium-'));
  const args = ['--headless=new', '--no-sandbox', '--remote-debugging-pipe',
    `--user-data-dir=${profile}`, `--lang=${lang}`, `--window-size=${width},${height}`,
    '--no-first-run', '--no-default-browser-check', '--disable-gpu', '--disable-extensions',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--hide-scrollbars', '--mute-audio',
    // The omnibox's own pages load beside ours in every window a headless
    // browser opens, and on two cores they take the processor from the page
    // while it updates.
    '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup',
    'about:blank'];
  const env = { ...process.env, LANGUAGE: lang.replace('-', '_'), LANG: `${lang.replace('-', '_')}.UTF-8` };
  const child = spawn(process.env.VU_CHROMIUM || 'chromium', args,
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], env });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const out = child.stdio[3];
  const inp = child.stdio[4];
  let next = 1;
  const pending = new Map();
  const listeners = [];
  let buffer = Buffer.alloc(0);
  inp.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
      const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
      buffer = buffer.subarray(end + 1);
      if (message.id !== undefined && pending.has(message.id)) {
        const { resolve, reject, method } = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) reject(new Error(`${method}: ${message.error.message}`));
        else resolve(message.result);
      } else if (message.method) {
        listeners.forEach((f) => f(message));
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject, method });
    out.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  });
  return {
    send,
    on(f) { listeners.push(f); },
    get stderr() { return stderr; },
    async close() {
      try { await Promise.race([send('Browser.close'), exited]); } catch { /* gone */ }
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page of the browser as one session, in a context of its own (its own
// storage and service workers, as a fresh profile has them), or as another
// tab of `context`.
export async function openPage(browser, context = null) {
  const { browserContextId } = context ? { browserContextId: context }
    : await browser.send('Target.createBrowserContext');
  const { targetId } = await browser.send('Target.createTarget',
    { url: 'about:blank', browserContextId });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const send = (method, params) => browser.send(method, params, sessionId);
  const handlers = [];
  browser.on((m) => { if (m.sessionId === sessionId) handlers.forEach((f) => f(m)); });
  return { send, on(f) { handlers.push(f); }, targetId, browserContextId,
    closeTab: () => browser.send('Target.closeTarget', { targetId }),
    close: () => browser.send('Target.disposeBrowserContext', { browserContextId }) };
}
