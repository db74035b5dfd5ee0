// The web page in Debian's headless Chromium, against a stand-in for
// navigator.hid backed by the receiver model in WebAssembly (the page's own
// sim_hid.js, installed before the page's scripts run, with every report and
// every event of the page recorded). The user is real input: mouse clicks
// through the protocol (the chooser needs one) and files put into the page's
// file input. Each case asserts from the record, in order, and saves a
// screenshot of each stage (PNG) in both languages.
//
//   node web_test.mjs PAGE_DIR OUT_DIR [case...]
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, utimesSync,
  writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { gzipSync } from 'node:zlib';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:http';
import { launchBrowser, openPage } from './cdp.mjs';

const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const [pageDir, outDir, ...only] = process.argv.slice(2).map((a, i) => (i < 2 ? resolve(a) : a));
if (!pageDir || !outDir) {
  console.error('usage: node web_test.mjs PAGE_DIR OUT_DIR [case...]');
  process.exit(2);
}
mkdirSync(join(outDir, 'screenshots'), { recursive: true });

const IDC_PROGRESS = 1003;
const IDC_USB_UPDATE = 1007;
const IDC_HINT = 1008;
const CMD = { ENTER_BOOT: 12, BOOT_GET_PID: 8, GET_ZONE_INFO: 193, ERASE: 4, WRITE_FLASH: 3,
  WRITE_FINISH: 194, CHECK_CRC: 195, RESET: 7, APP_GET_PID: 257 };
const FAULT_DISAPPEAR = 7;
const kZoneAddr = 0x4000;
// The bound of one wait for the page: far above any step, so only a page
// that never gets there fails it.
const kStepLimitMs = 60000;

// --- fixtures ------------------------------------------------------------------
// The same pseudo-random bytes the native tests use would do; any fixed
// pattern that is never all 0xFF shows an erase or a wrong block.
function pattern(size, seed) {
  const out = Buffer.alloc(size);
  let x = seed >>> 0;
  for (let i = 0; i < size; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}
function datFile(name, { version = 0xd7, type = 0x600a, image }) {
  const header = Buffer.alloc(28);
  header.writeUInt32LE(version, 0);
  header.writeUInt32LE(image.length, 8);
  header.writeUInt32LE(type, 12);
  const path = join(outDir, name);
  writeFileSync(path, Buffer.concat([header, image]));
  return path;
}
const image = pattern(kZoneAddr + 0x2000, 0x12345678);
const goodDat = datFile('receiver_v2.15.dat', { image });
// The figure's image: 64 KiB of region (1425 blocks), as the command
// line's figure 8 writes. On the 8 KiB one's 183 exchanges, what the
// browser does once per load (compiling the program's code again as it
// grows hot, a young-heap collection) weighed more on the page than its
// work per block.
const figureImage = pattern(kZoneAddr + 0x10000, 0x9e3779b9);
const figureDat = datFile('receiver_v2.15_64k.dat', { image: figureImage });

// --- the server ----------------------------------------------------------------
// Python's own static server, as any host would serve the folder: no
// headers of ours.
function serve(dir = pageDir) {
  const child = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1',
    '--directory', dir], { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((ok, fail) => {
    child.stdout.once('data', (d) => {
      const port = /port (\d+)/.exec(d.toString());
      if (!port) fail(new Error(`the server said: ${d}`));
      else ok({ url: `http://localhost:${port[1]}/`, stop: () => child.kill() });
    });
    child.once('exit', () => fail(new Error('the server did not start')));
  });
}

// A static host as one that serves precompressed files would be (`gzip`:
// the `.gz` beside a file, to a browser that takes gzip) or a plain one,
// answering "not modified" to a browser that has the file; it counts the
// bytes it sends, headers and bodies.
function serveCounting(dir, { gzip }) {
  const types = { html: 'text/html; charset=utf-8', js: 'text/javascript', css: 'text/css',
    wasm: 'application/wasm', svg: 'image/svg+xml', png: 'image/png',
    webmanifest: 'application/manifest+json' };
  const counted = { bytes: 0, requests: 0, notModified: 0 };
  const server = createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).slice(1) || 'index.html';
    const file = join(dir, name);
    counted.requests++;
    let headers;
    let body = Buffer.alloc(0);
    let status = 200;
    if (name.includes('..') || !existsSync(file)) {
      status = 404;
      headers = {};
    } else {
      const modified = new Date(Math.floor(statSync(file).mtimeMs / 1000) * 1000);
      headers = { 'Content-Type': types[name.split('.').pop()] || 'application/octet-stream',
        'Last-Modified': modified.toUTCString(), Vary: 'Accept-Encoding' };
      const since = Date.parse(req.headers['if-modified-since'] || '');
      if (since >= modified.getTime()) {
        status = 304;
        counted.notModified++;
      } else if (gzip && /\bgzip\b/.test(req.headers['accept-encoding'] || '') && existsSync(`${file}.gz`)) {
        body = readFileSync(`${file}.gz`);
        headers['Content-Encoding'] = 'gzip';
      } else {
        body = readFileSync(file);
      }
    }
    headers['Content-Length'] = body.length;
    res.writeHead(status, headers);
    res.end(req.method === 'HEAD' ? undefined : body);
    counted.bytes += body.length + Object.entries(headers).reduce((n, [k, v]) => n + k.length
      + String(v).length + 4, 17);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    url: `http://localhost:${server.address().port}/`, counted, stop: () => server.close() })));
}

// --- one page with the stand-in ------------------------------------------------
// `receiver`: the stand-in's receiver; null: no stand-in, only the record
// (the page then meets the browser's own navigator.hid, or its ?sim demo).
async function session(browser, url, receiver, lang,
  { query = '', before = '', failing = null, served = null, context = null, granted = false,
    shots = true, network = null } = {}) {
  const page = await openPage(browser, context);
  const log = [];
  const waiters = [];
  page.on((m) => {
    if (m.method === 'Runtime.bindingCalled' && m.params.name === 'vuEvent') {
      for (const e of JSON.parse(m.params.payload)) {
        log.push(e);
        for (const w of [...waiters]) {
          if (w.match(e)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(e); }
        }
      }
    }
  });
  await page.send('Page.enable');
  await page.send('Runtime.enable');
  await page.send('DOM.enable');
  await page.send('Runtime.addBinding', { name: 'vuEvent' });
  // The browser's language as a user's browser would have it.
  if (lang) {
    const { userAgent } = await browser.send('Browser.getVersion');
    await page.send('Emulation.setUserAgentOverride', { userAgent, acceptLanguage: lang });
    await page.send('Emulation.setLocaleOverride', { locale: lang });
  }
  await page.send('Emulation.setDeviceMetricsOverride',
    { width: 640, height: 420, deviceScaleFactor: 1, mobile: false });
  const standIn = `
    // Reports on the wire and the bar's steps come by the hundred: they go
    // to the driver in batches, in order, flushed by any other event or
    // after 20 ms, so the record weighs little on the page's main thread.
    (() => {
      const pending = [];
      let timer = null;
      const flush = () => {
        clearTimeout(timer);
        timer = null;
        if (pending.length > 0 && window.vuEvent) window.vuEvent(JSON.stringify(pending.splice(0)));
      };
      window.vantrelRecord = (source, kind, detail) => {
        pending.push({ t: performance.now(), source, kind, ...(detail || {}) });
        if (source !== 'wire' && kind !== 'pos') flush();
        else if (timer === null) timer = setTimeout(flush, 20);
      };
      // Whatever the page's security policy refuses.
      document.addEventListener('securitypolicyviolation', (e) => window.vantrelRecord('page',
        'refused-policy', { directive: e.effectiveDirective, blocked: e.blockedURI }));
    })();
    ${before}
    ${receiver === null ? '' : readFileSync(join(pageDir, 'sim_hid.js'), 'utf8')}
    if (${receiver !== null} && location.protocol.startsWith('http')) {
      VantrelSimHid.install({ record: window.vantrelRecord, base: location.origin + '/',
        paced: true, receiver: ${JSON.stringify(receiver)}, granted: ${granted} });
    }`;
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: standIn });
  const lines = [];
  page.on((m) => {
    if (m.method === 'Runtime.consoleAPICalled') {
      lines.push(m.params.args.map((a) => a.value).join(' '));
    } else if (m.method === 'Runtime.exceptionThrown') {
      lines.push(`exception: ${JSON.stringify(m.params.exceptionDetails.exception?.description
        ?? m.params.exceptionDetails.text)}`);
    }
  });
  // A file of the page that does not arrive (the network failed), or a
  // page of the test's own on the page's origin (`served`: its path and
  // HTML), answered here as a server would.
  if (failing || served) {
    page.on((m) => {
      if (m.method !== 'Fetch.requestPaused') return;
      if (failing) {
        page.send('Fetch.failRequest', { requestId: m.params.requestId, errorReason: 'Failed' });
      } else {
        page.send('Fetch.fulfillRequest', { requestId: m.params.requestId, responseCode: 200,
          responseHeaders: [{ name: 'Content-Type', value: 'text/html; charset=utf-8' }],
          body: Buffer.from(served.html).toString('base64') });
      }
    });
    await page.send('Fetch.enable', { patterns: [{ urlPattern: `*${failing || served.path}` }] });
  }
  // A network of the given speed for the page's own requests.
  if (network) {
    await page.send('Network.enable');
    await page.send('Network.emulateNetworkConditions', { offline: false, ...network });
  }
  const started = Date.now();
  await page.send('Page.navigate', { url: `${url}${query}` });

  // The record is read in order: next() waits for the first matching event
  // after the one the last next() matched, whether it came before the call
  // or comes later; seen() for one at or after index `from`, moving nothing.
  let cursor = 0;
  function find(match, what, from, advance) {
    const i = log.findIndex((e, j) => j >= from && match(e));
    if (i >= 0) {
      if (advance) cursor = i + 1;
      return Promise.resolve(log[i]);
    }
    return new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`no ${what} within ${kStepLimitMs} ms; `
        + `last events: ${JSON.stringify(log.slice(-8))}\nconsole: ${lines.slice(-10).join('\n')}`)),
      kStepLimitMs);
      waiters.push({ match: (e) => log.indexOf(e) >= from && match(e), resolve: (e) => {
        clearTimeout(timer);
        if (advance) cursor = log.indexOf(e) + 1;
        ok(e);
      } });
    });
  }
  const next = (match, what) => find(match, what, cursor, true);
  const seen = (match, what, from) => find(match, what, from, false);
  const evaluate = async (expression) => {
    const r = await page.send('Runtime.evaluate', { expression, awaitPromise: true,
      returnByValue: true });
    if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
    return r.result.value;
  };
  // A real click, in the middle of the element, scrolled into view first.
  async function click(selector) {
    const box = await evaluate(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
      e.scrollIntoView({ block: 'nearest' }); const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await page.send('Input.dispatchMouseEvent',
        { type, x: box[0], y: box[1], button: 'left', clickCount: 1 });
    }
  }
  async function chooseFile(path) {
    const { root } = await page.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await page.send('DOM.querySelector',
      { nodeId: root.nodeId, selector: '#firmware-file' });
    await page.send('DOM.setFileInputFiles', { files: [path], nodeId });
  }
  // Every stage shown is also checked for accessibility.
  async function shot(name, { full = false } = {}) {
    if (!shots) return;
    await accessible(evaluate, page.send, name);
    const { data } = await page.send('Page.captureScreenshot',
      { format: 'png', captureBeyondViewport: full });
    writeFileSync(join(outDir, 'screenshots', `${name}.png`), Buffer.from(data, 'base64'));
  }
  // What comes after this is read from here on: a page loaded again.
  const mark = () => { cursor = log.length; };
  return { log, next, seen, evaluate, click, chooseFile, shot, started, lines, mark,
    send: page.send, on: page.on, context: page.browserContextId, closeTab: () => page.closeTab(),
    close: () => page.close() };
}

// --- accessibility -------------------------------------------------------------
// axe-core (VU_AXE: its axe.min.js), put into the page through the protocol,
// past the page's policy as a browser's own tools are: no rule of impact
// "serious" or "critical" broken.
const axeSource = process.env.VU_AXE && existsSync(process.env.VU_AXE)
  ? readFileSync(process.env.VU_AXE, 'utf8') : null;
async function accessible(evaluate, send, state) {
  assert(axeSource !== null, `no axe-core to check the page with (VU_AXE=${process.env.VU_AXE})`);
  if (!await evaluate('typeof axe === "object"')) {
    const r = await send('Runtime.evaluate', { expression: axeSource });
    assert(!r.exceptionDetails, `axe-core did not load: ${r.exceptionDetails?.text}`);
  }
  const found = await evaluate(`axe.run(document, { resultTypes: ['violations'] }).then((r) =>
    r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) })))`);
  assert(found.length === 0, `${state}: accessibility broken: ${JSON.stringify(found)}`);
}

// --- what the record must show -------------------------------------------------
function assert(ok, message) { if (!ok) throw new Error(message); }
const is = (source, kind, extra = {}) => (e) => e.source === source && e.kind === kind
  && Object.entries(extra).every(([k, v]) => e[k] === v);
const codesOut = (log) => log.filter(is('wire', 'out')).map((e) => e.code);
// The codes in order with each run of one code written once: 3 3 3 -> 3.
const runs = (codes) => codes.filter((c, i) => i === 0 || codes[i - 1] !== c);
function assertOrder(log, steps, what) {
  let at = 0;
  for (const [match, name] of steps) {
    const i = log.findIndex((e, j) => j >= at && match(e));
    assert(i >= 0, `${what}: "${name}" missing after event ${at}: ${JSON.stringify(log.slice(at, at + 6))}`);
    at = i + 1;
  }
}
async function flashHoldsImage(s, written = image) {
  const zone = Buffer.from(await s.evaluate(`(() => {
    const zone = navigator.hid.sim.zone().subarray(0, ${written.length - kZoneAddr});
    let text = '';
    for (let i = 0; i < zone.length; i += 8192) text += String.fromCharCode(...zone.subarray(i, i + 8192));
    return btoa(text);
  })()`), 'base64');
  return zone.equals(written.subarray(kZoneAddr));
}
function noRuleBroken(log) {
  const broken = log.filter((e) => ['refused-shared', 'refused-no-click', 'refused-closed',
    'refused-busy', 'refused-length', 'refused-policy', 'sim-failed'].includes(e.kind));
  assert(broken.length === 0, `the page broke a browser rule: ${JSON.stringify(broken)}`);
}

// From a run of the record's wire events: the time from the zone query out
// to the reply of the `count`-th report after it, and the share of blocks
// whose reply came one frame after the previous block's (the block kept its
// frame; a block that missed it comes a frame or more later).
function exchangeWindow(wire, count) {
  const start = wire.findIndex((e) => e.kind === 'out' && e.code === CMD.GET_ZONE_INFO);
  let outs = 0;
  let end = -1;
  for (let i = start; i < wire.length && end < 0; i++) {
    if (wire[i].kind === 'out') outs++;
    if (outs === count && wire[i].kind === 'in') end = i;
  }
  const replies = [];
  wire.slice(start, end + 1).forEach((e, i, w) => {
    if (e.kind === 'in' && w[i - 1]?.kind === 'out' && w[i - 1].code === CMD.WRITE_FLASH) replies.push(e.t);
  });
  const gaps = replies.slice(1).map((t, i) => t - replies[i]);
  return { ms: wire[end].t - wire[start].t,
    inFrame: gaps.filter((g) => g < 1.5).length / (gaps.length || 1) };
}

// Where a block's time goes, over the wire events of every page run: from
// its report out to the reply in (the receiver's frame and the stand-in's
// delivery), and from the reply in to the next report out (the page's own
// turn).
function blockTimes(wires) {
  const reply = [];
  const turn = [];
  for (const wire of wires) wire.forEach((e, i) => {
    if (e.kind !== 'out' || e.code !== CMD.WRITE_FLASH || wire[i + 1]?.kind !== 'in') return;
    reply.push(wire[i + 1].t - e.t);
    if (wire[i + 2]?.kind === 'out') turn.push(wire[i + 2].t - wire[i + 1].t);
  });
  const spread = (v) => {
    const sorted = [...v].sort((a, b) => a - b);
    return { median: sorted[Math.floor((sorted.length - 1) / 2)] ?? 0,
      p90: sorted[Math.floor((sorted.length - 1) * 0.9)] ?? 0,
      max: sorted.at(-1) ?? 0,
      mean: v.reduce((a, b) => a + b, 0) / (v.length || 1) };
  };
  return { block_reply_ms: spread(reply), block_turn_ms: spread(turn) };
}

// One page run's figures, from its record: the update from the click that
// confirms the versions to the success message beside one 1 ms frame per
// request and reply exchanged (every report out between the two), and the
// exchanges from the zone query out to the CRC check's reply in, with the
// reports sent in them (`sent`: the stand-in's, report-ID byte first) for
// the reference host to send again.
function pageSample(log, success, sent) {
  const confirmed = log.find(is('page', 'answer', { value: 1 }));
  const during = log.slice(log.indexOf(confirmed), log.indexOf(success));
  const wire = during.filter((e) => e.source === 'wire');
  const outs = wire.filter((e) => e.kind === 'out');
  const first = outs.findIndex((e) => e.code === CMD.GET_ZONE_INFO);
  const last = outs.findIndex((e, i) => i > first && e.code === CMD.CHECK_CRC);
  const exchanges = first >= 0 && last > first ? last - first + 1 : 0;
  const window = exchangeWindow(wire, exchanges);
  const code = (r) => r[2] | (r[3] << 8);
  const from = sent.findLastIndex((r) => code(r) === CMD.GET_ZONE_INFO);
  const reports = sent.slice(from, from + exchanges);
  assert(exchanges > 0 && reports.length === exchanges && code(reports.at(-1)) === CMD.CHECK_CRC,
    `the exchanges from the zone query to the CRC check: ${exchanges} in the record, `
    + `${reports.length} taken by the stand-in`);
  return { wall_ms: success.t - confirmed.t, floor_ms: outs.length,
    blocks: outs.filter((e) => e.code === CMD.WRITE_FLASH).length,
    ms: window.ms, in_frame: window.inFrame, exchanges, wire, reports,
    interactive_ms: log.find(is('page', 'ask', { why: 'first' })).t };
}

// The reference host: a page of the test's own on the page's origin,
// without the program, whose script takes a fresh receiver (in its boot
// loader) through the chooser on a real click and sends `reports` one by
// one, each the moment the previous reply comes in.
const kReferencePage = { path: 'reference-host.html', title: 'reference host',
  html: '<!doctype html><title>reference host</title><body style="margin:0;height:100vh"></body>' };
async function referenceHost(browser, server, lang, reports) {
  const s = await session(browser, server.url, { boot: true }, lang, { query: kReferencePage.path,
    served: kReferencePage,
    before: "addEventListener('load', () => window.vantrelRecord('test', 'loaded', {}));" });
  await s.next(is('test', 'loaded'), 'the reference page loaded');
  assert(await s.evaluate('document.title') === kReferencePage.title,
    `the reference host is not the test's page: ${await s.evaluate('document.title')}`);
  await s.evaluate('navigator.hid.sim.ready.then(() => true)');
  await s.evaluate(`document.addEventListener('click', () => {
    window.granted = navigator.hid.requestDevice({ filters: [{ vendorId: 0x3a7c }] });
  }, { once: true }); true`);
  await s.click('body');
  await s.evaluate(`(async () => {
    const [device] = await window.granted;
    await device.open();
    const reports = ${JSON.stringify(reports)};
    let i = 0;
    await new Promise((done) => {
      const send = () => device.sendReport(reports[i][0], new Uint8Array(reports[i].slice(1)));
      device.addEventListener('inputreport', () => { if (++i < reports.length) send(); else done(); });
      send();
    });
    return true;
  })()`);
  await new Promise((done) => setTimeout(done, 100));  // the record's last batch
  const wire = s.log.filter((e) => e.source === 'wire');
  const result = exchangeWindow(wire, reports.length);
  assert(wire.filter((e) => e.kind === 'in').length >= reports.length,
    'the reference host did not get every reply');
  noRuleBroken(s.log);
  await s.close();
  return { ms: result.ms, in_frame: result.inFrame, wire };
}

// The page beside the reference host, in pairs run one after the other in
// one browser: in turn the page first and the reference first, so that a
// machine growing busier or quieter during the run weighs on both alike,
// and never both at once (each closes its tab, and the receiver model in
// it, before the other starts). The reference sends the first page run's
// reports: every run of the same image sends the same ones.
const kPairs = 7;
async function pairedFigure(browser, server, lang) {
  const load = [loadavg()[0]];
  const pairs = [];
  const wires = [];
  const referenceWires = [];
  let first = null;
  const pageRun = async () => {
    const s = await session(browser, server.url, {}, lang, { shots: false });
    const success = await wholeUpdate(s, lang, { dat: figureDat });
    noRuleBroken(s.log);
    assert(await flashHoldsImage(s, figureImage), 'the flash does not hold the image');
    const sample = pageSample(s.log, success, await s.evaluate('navigator.hid.sim.sent()'));
    await s.close();
    assert(first === null || JSON.stringify(sample.reports) === JSON.stringify(first.reports),
      'a page run sent other reports than the first');
    wires.push(sample.wire);
    return sample;
  };
  first = await pageRun();
  for (let i = 0; i < kPairs; i++) {
    let page = first;
    let reference;
    if (i === 0) {
      reference = await referenceHost(browser, server, lang, first.reports);
    } else if (i % 2 === 1) {
      reference = await referenceHost(browser, server, lang, first.reports);
      page = await pageRun();
    } else {
      page = await pageRun();
      reference = await referenceHost(browser, server, lang, first.reports);
    }
    referenceWires.push(reference.wire);
    pairs.push({ first: i % 2 === 1 ? 'reference' : 'page', wall_ms: page.wall_ms,
      ratio: page.wall_ms / page.floor_ms, page_ms: page.ms, reference_ms: reference.ms,
      page_over_reference: page.ms / reference.ms, page_in_frame: page.in_frame,
      reference_in_frame: reference.in_frame });
  }
  load.push(loadavg()[0]);
  return { floor_ms: first.floor_ms, blocks: first.blocks, exchanges: first.exchanges,
    interactive_ms: first.interactive_ms, load_1min: load, pairs,
    ...blockTimes(wires), reference: blockTimes(referenceWires) };
}

// The update from the first click to the receiver back with the new
// version; `midWrite` first loses it in the middle of the write.
async function wholeUpdate(s, lang,
  { midWrite = false, tag = midWrite ? 'gone' : '', dat = goodDat } = {}) {
  const name = (stage) => `${lang}-${tag ? `${tag}-` : ''}${stage}`;
  await s.next(is('page', 'ask', { why: 'first' }), 'the first ask');
  await s.shot(name('1-start'));
  await s.click('#select');
  await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the update button enabled');
  await s.shot(name('2-found'));
  await s.click(`[data-id="${IDC_USB_UPDATE}"]`);
  await s.next(is('page', 'ask', { why: 'boot' }), 'the ask after the boot-loader restart');
  await s.shot(name('3-boot-ask'));
  await s.click('#select');
  const confirm = async (stage) => {
    await s.next(is('page', 'filedialog'), 'the file choice');
    await s.shot(name(`${stage}-file`));
    await s.chooseFile(dat);
    await s.next(is('page', 'messagebox', { okCancel: true }), 'the version question');
    await s.shot(name(`${stage}-confirm`));
    await s.click('dialog.box button[data-answer="1"]');
  };
  await confirm('4');
  if (midWrite) {
    // Pulled out, and plugged in again only once the update has stopped.
    await s.next(is('page', 'ask', { why: 'left-boot' }), 'the ask after the receiver left');
    await s.next((e) => is('page', 'text', { id: IDC_HINT })(e) && /button|按钮/.test(e.text),
      'the hint once the update stopped');
    await s.shot(name('5-gone'));
    await s.evaluate('navigator.hid.sim.plugIn()');
    await s.click('#select');
    await confirm('6');
  }
  // The receiver restarts as the success shows: either may come first.
  const crc = s.log.indexOf(await s.next(is('wire', 'out', { code: CMD.CHECK_CRC }), 'the CRC check'));
  const success = await s.next(is('page', 'messagebox', { okCancel: false }), 'the success message');
  await s.shot(name('7-success'));
  await s.click('dialog.box button[data-answer="1"]');
  await s.seen(is('page', 'ask', { why: 'restarted' }), 'the ask after the restart', crc);
  await s.click('#select');
  await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }),
    'the receiver back in application mode');
  await s.shot(name('8-back'));
  return success;
}

// From the page's first ask to its file choice: the receiver selected, the
// update asked for and the receiver selected again in its boot loader.
async function untilTheFileChoice(s) {
  await s.next(is('page', 'ask', { why: 'first' }), 'the first ask');
  await s.click('#select');
  await fromTheButtonToTheFileChoice(s);
}
// From the receiver selected to the file choice: the update asked for and
// the receiver selected again in its boot loader.
async function fromTheButtonToTheFileChoice(s) {
  await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the update button');
  await s.click(`[data-id="${IDC_USB_UPDATE}"]`);
  await s.next(is('page', 'ask', { why: 'boot' }), 'the ask in boot mode');
  await s.click('#select');
  await s.next(is('page', 'filedialog'), 'the file choice');
}

// On to the first block written: the good file chosen and its version
// confirmed.
async function untilTheWrite(s, dat = goodDat) {
  await untilTheFileChoice(s);
  await s.chooseFile(dat);
  await s.next(is('page', 'messagebox', { okCancel: true }), 'the version question');
  await s.click('dialog.box button[data-answer="1"]');
  await s.next(is('wire', 'out', { code: CMD.WRITE_FLASH }), 'the first block');
}

// --- the dialog's scenarios ------------------------------------------------------
// The table as the native build prints it (VU_DIALOG_SCENARIOS: the
// default build's dialog_scenarios_json).
const IDC_STATIC = -1;
function dialogScenarios() {
  const program = process.env.VU_DIALOG_SCENARIOS;
  assert(program && existsSync(program),
    `no table of the dialog's scenarios (${program}): build the default preset first`);
  const run = spawnSync(program, [], { encoding: 'utf8' });
  assert(run.status === 0, `${program} failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// The page's record in the table's words: each hint (with the button on, or
// beside the success label, as the record last set them), box, file choice
// and act.
function scenarioRecord(log, texts) {
  const plain = (t) => t.replace(/\r/g, '');
  const out = [];
  let button = false;
  let label = false;
  for (const e of log) {
    if (is('page', 'enable', { id: IDC_USB_UPDATE })(e)) button = e.on;
    else if (is('page', 'show', { id: IDC_STATIC })(e)) label = e.on;
    else if (is('page', 'text', { id: IDC_HINT })(e)) {
      const name = Object.keys(texts.hints).find((k) => plain(texts.hints[k]) === plain(e.text));
      out.push(`hint ${name ?? `?${plain(e.text)}`}${button ? ', button on' : ''}`
        + `${label ? ' beside the success' : ''}`);
    } else if (is('page', 'messagebox')(e)) {
      let text = plain(e.text).replace(/\n$/, '');
      if (plain(e.text) === plain(texts.success)) text = 'success';
      else if (text === plain(texts.stop)) text = 'stop?';
      else if (text.startsWith(texts.new)) {
        text = text.replace(texts.new, 'new').replace(texts.current, 'current')
          .replace(texts.unknown, 'unknown');
      }
      out.push(`box ${text}`);
    } else if (is('page', 'filedialog')(e)) out.push('file');
    else if (is('test', 'act')(e)) out.push(e.what);
  }
  return out;
}

const kActRecord = { PlugIn: 'receiver plugged in', Click: 'user clicks', Enter: 'user presses Enter',
  UnplugMidWrite: 'receiver pulled out', KeysMidWrite: 'user presses Escape and Enter',
  CloseMidWrite: 'user closes', Close: 'user closes' };

async function playScenario(browser, server, lang, table, row) {
  const texts = table.texts[lang];
  const dat = datFile(`scenario_${row.fileType.toString(16)}.dat`,
    { type: row.fileType, image: pattern(kZoneAddr + table.region, 0x2468ace0) });
  const s = await session(browser, server.url, { boot: row.boot }, lang);
  let shots = 0;
  // A stage the row waits for, kept and checked for accessibility.
  const shot = (stage) => s.shot(`${lang}-scenario-${row.name}-${++shots}-${stage}`);
  let plugged = true;
  let asked = 0;   // the asks for the receiver answered
  let from = 0;    // the record is read on from here
  const key = async (name, code) => {
    for (const type of ['rawKeyDown', 'keyUp']) {
      await s.send('Input.dispatchKeyEvent', { type, key: name, code: name,
        windowsVirtualKeyCode: code, ...(type === 'rawKeyDown' && code === 13 ? { text: '\r' } : {}) });
    }
  };
  const buttonOn = () => s.log.filter(is('page', 'enable', { id: IDC_USB_UPDATE })).at(-1)?.on === true;
  // Until `ready` holds (given the record from `from`: an index, or true),
  // answering every ask for the receiver meanwhile.
  const until = async (what, ready) => {
    const limit = Date.now() + kStepLimitMs;
    for (;;) {
      const asks = s.log.filter(is('page', 'ask'));
      if (plugged && asks.length > asked) {
        asked = asks.length;
        await s.click('#select');
      }
      if (s.log.some(is('page', 'end'))) throw new Error(`the dialog ended before the step to ${what}`);
      const found = await ready();
      if (found !== false && found !== -1) return found;
      if (Date.now() > limit) {
        throw new Error(`no moment to ${what} within ${kStepLimitMs} ms; `
          + `record: ${JSON.stringify(scenarioRecord(s.log, texts))}`);
      }
      await new Promise((done) => setTimeout(done, 20));
    }
  };
  const event = (match) => () => {
    const i = s.log.findIndex((e, j) => j >= from && match(e));
    if (i >= 0) from = i + 1;
    return i;
  };
  const act = (a) => kActRecord[a] && s.evaluate(
    `(window.vantrelRecord('test', 'act', { what: ${JSON.stringify(kActRecord[a])} }), true)`);
  const answer = (value) => s.click(`dialog.box button[data-answer="${value}"]`);
  const isStop = (e) => is('page', 'messagebox', { okCancel: true })(e)
    && e.text.replace(/\r/g, '').replace(/\n$/, '') === texts.stop.replace(/\r/g, '');
  try {
    for (const step of row.steps) {
      const what = step.act;
      switch (step.act) {
        case 'PlugIn':
          await act(what);
          await s.evaluate('navigator.hid.sim.plugIn()');
          plugged = true;
          break;
        case 'Click':
          await until(what, () => buttonOn());
          await act(what);
          await s.click(`[data-id="${IDC_USB_UPDATE}"]`);
          break;
        case 'Enter':
          await until(what, async () => buttonOn()
            && await s.evaluate(`document.activeElement?.dataset?.id === '${IDC_USB_UPDATE}'`));
          await act(what);
          await key('Enter', 13);
          break;
        case 'ChooseFile':
        case 'CancelFile':
          await until(what, event(is('page', 'filedialog')));
          if (step.act === 'ChooseFile') await s.chooseFile(dat);
          else await answer(2);
          break;
        case 'Confirm':
        case 'Decline':
          await until(what, event((e) => is('page', 'messagebox', { okCancel: true })(e) && !isStop(e)));
          await answer(step.act === 'Confirm' ? 1 : 2);
          break;
        case 'AckBox':
          await until(what, event(is('page', 'messagebox', { okCancel: false })));
          await shot('box');
          await answer(1);
          break;
        case 'StopYes':
        case 'StopNo': {
          const i = await until(what, event(isStop));
          assert(s.log[i].defaultCancel, 'the stop question\'s default is not Cancel');
          if (step.act === 'StopYes') await answer(1);
          else await key('Enter', 13);
          break;
        }
        case 'UnplugMidWrite':
        case 'KeysMidWrite':
        case 'CloseMidWrite':
          await until(what, event((e) => is('page', 'pos', { id: IDC_PROGRESS })(e) && e.pos >= 20));
          await act(what);
          if (step.act === 'UnplugMidWrite') {
            plugged = false;
            await s.evaluate('navigator.hid.sim.unplug()');
          } else if (step.act === 'KeysMidWrite') {
            await key('Escape', 27);
            await key('Enter', 13);
          } else {
            await s.click('#dialog .caption .close');
          }
          break;
        case 'AwaitHint': {
          const text = texts.hints[step.hint].replace(/\r/g, '');
          await until(what, event((e) => is('page', 'text', { id: IDC_HINT })(e)
            && e.text.replace(/\r/g, '') === text));
          await shot(step.hint.replace(/[^a-z]+/g, '-'));
          break;
        }
        case 'Close':
          await until(what, () => buttonOn());
          await act(what);
          await s.click('#dialog .caption .close');
          await s.next(is('page', 'end'), 'the dialog ended by the close');
          break;
        default: throw new Error(`a step the page cannot play: ${step.act}`);
      }
    }
    const record = scenarioRecord(s.log, texts);
    assert(JSON.stringify(record) === JSON.stringify(row.record),
      `the record:\n  ${JSON.stringify(record)}\nnot:\n  ${JSON.stringify(row.record)}`);
    const erases = await s.evaluate('navigator.hid.sim.erases()');
    assert(erases === row.erases, `${erases} erases, not ${row.erases}`);
    noRuleBroken(s.log);
  } finally {
    await s.close();
  }
}

// What the page's security policy refuses, each put into the page as an
// injected script or markup would: the directive that refuses it. None may
// run, and none may move the page's links.
const kForeign = 'http://127.0.0.1:9/';
const kInjected = [
  ['an inline script', 'script-src-elem', `(() => { const e = document.createElement('script');
    e.textContent = 'window.vuInjected = "inline script"'; document.body.append(e); })()`],
  ['an inline event handler', 'script-src-attr', `(() => { const e = document.createElement('div');
    e.setAttribute('onclick', 'window.vuInjected = "event handler"'); document.body.append(e);
    e.click(); e.remove(); })()`],
  ['a script from another origin', 'script-src-elem', `(() => {
    const e = document.createElement('script'); e.src = '${kForeign}x.js';
    document.body.append(e); })()`],
  ['a javascript: link', 'script-src-elem', `(() => { const e = document.createElement('a');
    e.href = 'javascript:window.vuInjected = "javascript link"'; document.body.append(e);
    e.click(); e.remove(); })()`],
  ['a base element', 'base-uri', `(() => { const e = document.createElement('base');
    e.href = '${kForeign}'; document.head.append(e); })()`],
  ['a plugin object', 'object-src', `(() => { const e = document.createElement('object');
    e.data = 'page.css'; e.type = 'application/x-shockwave-flash'; document.body.append(e); })()`],
];

const cases = {
  // The dialog's scenarios (tests/common/dialog_scenarios.h), every row the
  // page can play, through real input: each step once its moment is in the
  // record (a box or the file choice shown, the button on, the bar at 20),
  // every ask for the receiver answered by the select button once it is
  // plugged in. The record, in the table's words, is the page's own events
  // with the acts put into it by the page as they happen.
  async scenarios(browser, server, lang) {
    const table = dialogScenarios();
    const failures = [];
    for (const row of table.rows) {
      try {
        await playScenario(browser, server, lang, table, row);
      } catch (e) {
        failures.push(`${row.name}: ${e.message}`);
      }
    }
    assert(failures.length === 0, failures.join('\n'));
  },
  // The page under its own policy, as a static host serves it: it starts
  // (its scripts and its WebAssembly run) with nothing refused, and every
  // injected script or element of the table is refused, in order.
  async policy(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang, { shots: false });
    await s.next(is('page', 'ask', { why: 'first' }), 'the first ask');
    noRuleBroken(s.log);
    for (const [what, directive, inject] of kInjected) {
      s.mark();
      await s.evaluate(inject);
      const refused = await s.next(is('page', 'refused-policy'), `refusal of ${what}`);
      assert(refused.directive === directive,
        `${what}: refused by ${refused.directive} (${refused.blocked}), not ${directive}`);
    }
    assert(await s.evaluate('window.vuInjected === undefined'),
      `injected code ran: ${await s.evaluate('String(window.vuInjected)')}`);
    assert(await s.evaluate('document.baseURI === location.href'),
      `the page's base moved to ${await s.evaluate('document.baseURI')}`);
    // The page goes on as before.
    await s.click('#select');
    await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the update button enabled');
    await s.close();
  },
  async update(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang);
    const success = await wholeUpdate(s, lang);
    const log = s.log;
    noRuleBroken(log);
    assert(await flashHoldsImage(s), 'the flash does not hold the image');
    assert(await s.evaluate('navigator.hid.sim.version()') === 0xd7, 'not back with version 2.15');
    // A plain static server: the page had no shared memory to use.
    assert(await s.evaluate('!crossOriginIsolated && typeof SharedArrayBuffer === "undefined"'),
      'the page was cross-origin isolated');
    assertOrder(log, [
      [is('page', 'request'), 'the first request'],
      [is('hid', 'chooser', { chosen: 0x3109 }), 'the application-mode receiver granted'],
      [is('wire', 'out', { code: CMD.APP_GET_PID }), 'the version asked'],
      [is('wire', 'out', { code: CMD.ENTER_BOOT }), 'the switch'],
      [is('hid', 'leave', { product: 0x3109 }), 'the receiver gone'],
      [is('page', 'ask', { why: 'boot' }), 'asked to select it again'],
      [is('hid', 'join', { product: 0x3208 }), 'back in its boot loader'],
      [is('hid', 'chooser', { chosen: 0x3208 }), 'the boot loader granted'],
      [is('wire', 'out', { code: CMD.BOOT_GET_PID }), 'the boot-mode probe'],
      [is('page', 'file'), 'the file chosen'],
      [is('page', 'answer', { value: 1 }), 'the versions confirmed'],
      // The screen kept on from before the erase to the write's end.
      [is('page', 'wake-lock', { wanted: true }), 'the wake lock asked for'],
      [is('wire', 'out', { code: CMD.ERASE }), 'the erase'],
      [is('wire', 'out', { code: CMD.RESET }), 'the restart'],
      [is('hid', 'join', { product: 0x3109 }), 'back in application mode'],
    ], 'the update');
    assertOrder(log, [
      [is('wire', 'out', { code: CMD.RESET }), 'the restart'],
      [is('page', 'wake-lock', { wanted: false }), 'the wake lock let go'],
    ], 'the wake lock');
    assert(log.filter(is('page', 'wake-lock', { wanted: true })).length === 1,
      'the wake lock asked for more than once');
    const boot = codesOut(log.slice(log.findIndex(is('page', 'answer', { value: 1 }))));
    const expected = [CMD.GET_ZONE_INFO, CMD.ERASE, CMD.WRITE_FLASH, CMD.WRITE_FINISH,
      CMD.CHECK_CRC, CMD.RESET];
    assert(JSON.stringify(runs(boot).slice(0, 6)) === JSON.stringify(expected),
      `boot-mode commands out of order: ${runs(boot)}`);
    // The bar rises block by block, never back, to the last block's percent,
    // and the dialog clears it as it shows the success.
    const bar = log.slice(0, log.indexOf(success)).filter(is('page', 'pos', { id: IDC_PROGRESS }))
      .map((e) => e.pos);
    const rise = bar.slice(bar.lastIndexOf(0, bar.length - 2), -1);
    assert(bar.at(-1) === 0 && rise.at(-1) >= 99 && rise.every((p, i) => i === 0 || p >= rise[i - 1]),
      `the bar did not rise: ${bar}`);
    if (lang === 'zh-CN') {
      assert(/[\u4e00-\u9fff]/.test(success.text), `the success is not in Chinese: ${success.text}`);
    } else {
      assert(!/[\u4e00-\u9fff]/.test(success.text), `the success is not in English: ${success.text}`);
    }
    await s.close();
    return pairedFigure(browser, server, lang);
  },
  async gone(browser, server, lang) {
    const receiver = { faults: [{ action: FAULT_DISAPPEAR, code: CMD.WRITE_FLASH, fromNth: 40,
      times: 1 }] };
    const s = await session(browser, server.url, receiver, lang);
    await wholeUpdate(s, lang, { midWrite: true });
    const log = s.log;
    noRuleBroken(log);
    assert(await flashHoldsImage(s), 'the flash does not hold the image');
    assert(await s.evaluate('navigator.hid.sim.erases()') === 2, 'not erased twice');
    assertOrder(log, [
      [is('wire', 'out', { code: CMD.ERASE }), 'the first erase'],
      [is('hid', 'leave', { product: 0x3208 }), 'gone in the middle of the write'],
      [is('page', 'ask', { why: 'left-boot' }), 'asked to select it again'],
      [is('hid', 'join', { product: 0x3208 }), 'back in its boot loader'],
      [is('hid', 'chooser', { chosen: 0x3208 }), 'granted again'],
      [is('wire', 'out', { code: CMD.ERASE }), 'the second erase'],
      [is('wire', 'out', { code: CMD.CHECK_CRC }), 'the CRC check'],
      [is('page', 'messagebox', { okCancel: false }), 'the success'],
    ], 'the update after the receiver left');
    // Words that fit a browser: the receiver left (never "restarted"), and
    // both the page and the dialog say that plugging it in and selecting it
    // is what continues the update; the bar back at 0 once it stopped, before
    // the next file choice.
    const left = log.findIndex(is('hid', 'leave', { product: 0x3208 }));
    const regrant = log.findIndex((e, i) => i > left && is('hid', 'chooser', { chosen: 0x3208 })(e));
    const between = log.slice(left, regrant);
    const asks = between.filter(is('page', 'ask'));
    assert(asks.length === 1 && asks[0].why === 'left-boot', `asked ${JSON.stringify(asks)}`);
    const words = lang === 'zh-CN' ? [/拔出/, /选择/, /继续/, /重新启动/] : [/unplugged/, /select/, /continues/, /restarted/];
    assert(words[0].test(asks[0].text) && words[1].test(asks[0].text) && words[2].test(asks[0].text)
      && !words[3].test(asks[0].text), `the page's words: ${asks[0].text}`);
    const hint = between.filter(is('page', 'text', { id: IDC_HINT })).at(-1);
    assert(hint && words[1].test(hint.text) && words[2].test(hint.text),
      `the dialog's hint: ${hint && hint.text}`);
    const secondFile = log.findIndex((e, i) => i > left && is('page', 'filedialog')(e));
    const bars = log.slice(left, secondFile).filter(is('page', 'pos', { id: IDC_PROGRESS }));
    assert(bars.length > 0 && bars.at(-1).pos === 0, `the bar before the next file choice: ${JSON.stringify(bars)}`);
    await s.close();
  },
  async dismissed(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang);
    await s.next(is('page', 'ask', { why: 'first' }), 'the first ask');
    await s.evaluate("navigator.hid.chooser = 'dismiss'");
    await s.click('#select');
    await s.next(is('page', 'ask', { why: 'none-selected' }), 'the ask after the dismissal');
    await s.shot(`${lang}-dismissed`);
    // The chooser once more, now picking the receiver: the page goes on.
    await s.evaluate("navigator.hid.chooser = 'accept'");
    await s.click('#select');
    // And the file choice cancelled: nothing is erased, the receiver stays
    // in its boot loader and the page says how to go on.
    await fromTheButtonToTheFileChoice(s);
    await s.shot(`${lang}-file-choice`);
    await s.click('dialog.box button[data-answer="2"]');
    await s.next(is('page', 'filecancel'), 'the file choice cancelled');
    assertOrder(s.log, [
      [is('hid', 'chooser', { chosen: null, dismissed: true }), 'the chooser dismissed'],
      [is('page', 'ask', { why: 'none-selected' }), 'asked again'],
      [is('hid', 'chooser', { chosen: 0x3109 }), 'granted on the second click'],
      [is('page', 'filecancel'), 'the file choice cancelled'],
    ], 'the dismissed chooser');
    const beforeGrant = s.log.slice(0, s.log.findIndex(is('hid', 'chooser', { chosen: 0x3109 })));
    assert(codesOut(beforeGrant).length === 0, 'reports went out before a grant');
    assert(await s.evaluate('navigator.hid.sim.erases()') === 0, 'erased without a file');
    noRuleBroken(s.log);
    await s.close();
  },
  // Loaded once, the page keeps itself: a second load with the network cut
  // and the server gone opens it from the browser's cache and updates a
  // receiver. The simulator is not kept with the page: the stand-in's model
  // is kept only once fetched through the worker, as a ?sim page's is, so it
  // is fetched once on a load the worker serves.
  async offline(browser, _server, lang) {
    const own = await serve();
    const s = await session(browser, own.url, {}, lang);
    await s.next(is('page', 'offline-ready'), 'the page kept for use offline');
    // The first load's own ask may come after the worker is ready: once it
    // has come, the next ask is the reloaded page's.
    await s.seen(is('page', 'ask', { why: 'first' }), 'the first load\'s ask', 0);
    const [kept] = await s.evaluate('caches.keys()');
    const keptNames = async () => (await s.evaluate(`caches.open(${JSON.stringify(kept)})
      .then((c) => c.keys()).then((r) => r.map((q) => new URL(q.url).pathname))`));
    const simulator = ['/sim_hid.js', '/receiver-sim.js', '/receiver-sim.wasm'];
    const before = await keptNames();
    assert(before.includes('/vantrel-update-web.wasm'), `the program not kept: ${before}`);
    assert(!before.some((f) => simulator.includes(f)), `the simulator precached: ${before}`);
    s.mark();
    await s.send('Page.reload', { ignoreCache: false });
    await s.next(is('page', 'ask', { why: 'first' }), 'the page served by its worker');
    assert(await s.evaluate('navigator.hid.sim.ready.then(() => true)'), 'the model not loaded');
    const after = await keptNames();
    for (const f of ['/receiver-sim.js', '/receiver-sim.wasm']) {
      assert(after.includes(f), `${f} not kept once fetched: ${after}`);
    }
    await s.send('Network.enable');
    await s.send('Network.emulateNetworkConditions',
      { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    own.stop();
    s.mark();
    await s.send('Page.reload', { ignoreCache: false });
    await wholeUpdate(s, lang, { tag: 'offline' });
    noRuleBroken(s.log);
    assert(await flashHoldsImage(s), 'the flash does not hold the image');
    await s.close();
  },
  // A new release on the host: a tab open meanwhile keeps the whole old set
  // while the new worker fills a cache of its own with the whole new set;
  // once no tab holds the old release, the new one serves and the old cache
  // is gone. The release: one file changed and the worker named after a new
  // hash, as the build makes it.
  async release(browser, _server, lang) {
    const dir = mkdtempSync(join(tmpdir(), 'vu-web-release-'));
    cpSync(pageDir, dir, { recursive: true });
    // The old release an hour old: the server's Last-Modified is in whole
    // seconds, so a release written in the same second as the old one would
    // look unchanged to the browser's check.
    const hourAgo = new Date(Date.now() - 3600e3);
    for (const f of readdirSync(dir)) utimesSync(join(dir, f), hourAgo, hourAgo);
    const own = await serve(dir);
    // The service workers of the page's context, as the browser reports
    // them, from a tab that is not the page's.
    const watch = await session(browser, 'about:blank', null, lang);
    // The new release's worker: seen installed (waiting), then activated.
    const waiting = new Set();
    const activated = [];
    watch.on((m) => {
      if (m.method !== 'ServiceWorker.workerVersionUpdated') return;
      for (const v of m.params.versions) {
        if (v.status === 'installed') waiting.add(v.versionId);
        if (v.status === 'activated' && waiting.has(v.versionId)) activated.splice(0).forEach((w) => w(v));
      }
    });
    const textIn = (cache, file) => `caches.open(${JSON.stringify(cache)})
      .then((c) => c.match(${JSON.stringify(file)})).then((r) => r ? r.text() : null)`;
    const marker = "window.vantrelRelease = 'next';";
    try {
      const a = await session(browser, own.url, {}, lang, { context: watch.context, shots: false });
      await a.next(is('page', 'offline-ready'), 'the page kept for use offline');
      const [old] = await a.evaluate('caches.keys()');
      await a.closeTab();
      const worker = readFileSync(join(dir, 'sw.js'), 'utf8');
      const next = `${old}-next`;
      writeFileSync(join(dir, 'sw.js'), worker.replace(old, next));
      writeFileSync(join(dir, 'web_ui.js'), `${readFileSync(join(dir, 'web_ui.js'), 'utf8')}\n${marker}\n`);
      const b = await session(browser, own.url, {}, lang, { context: watch.context, shots: false });
      await b.next(is('page', 'ask', { why: 'first' }), 'the page under the old release');
      // The page's own registration looks for a new worker at each load
      // (update() makes sure of it); the new worker is found, then installed.
      const installed = await b.evaluate(`navigator.serviceWorker.getRegistration()
        .then((r) => new Promise((done) => {
          const follow = (w) => {
            if (w.state !== 'installing') { done(w.state); return; }
            w.addEventListener('statechange', () => { if (w.state !== 'installing') done(w.state); });
          };
          if (r.installing || r.waiting) follow(r.installing || r.waiting);
          else r.addEventListener('updatefound', () => follow(r.installing), { once: true });
          r.update();
          setTimeout(() => done('none within ${kStepLimitMs} ms'), ${kStepLimitMs});
        }))`);
      assert(installed === 'installed', `the new release's worker: ${installed}`);
      assert(await b.evaluate('window.vantrelRelease === undefined'),
        'the tab open during the release got a file of the new one');
      assert(JSON.stringify((await b.evaluate('caches.keys()')).sort()) === JSON.stringify([old, next].sort()),
        `the caches during the release: ${await b.evaluate('caches.keys()')}`);
      const kept = await b.evaluate(`Promise.all([${textIn(old, 'web_ui.js')}, ${textIn(next, 'web_ui.js')}])`);
      assert(!kept[0].includes(marker) && kept[1].includes(marker),
        'a cache holds files of the other release');
      const taken = new Promise((done) => activated.push(done));
      await watch.send('ServiceWorker.enable');
      await b.closeTab();
      await Promise.race([taken, new Promise((_, fail) => setTimeout(() => fail(new Error(
        `the new release's worker not activated within ${kStepLimitMs} ms`)), kStepLimitMs).unref())]);
      const c = await session(browser, own.url, {}, lang, { context: watch.context, shots: false });
      await c.next(is('page', 'ask', { why: 'first' }), 'the page under the new release');
      assert(await c.evaluate("window.vantrelRelease === 'next'"), 'the new release does not serve');
      assert(JSON.stringify(await c.evaluate('caches.keys()')) === JSON.stringify([next]),
        `the caches after the release: ${await c.evaluate('caches.keys()')}`);
      await c.closeTab();
    } finally {
      await watch.close();
      own.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  },
  // A second tab of the page while the first updates: the receiver (granted
  // to the origin, so the second tab sees it at once) is busy there, and the
  // second tab says so and sends nothing; once the first tab is closed, the
  // second takes the receiver over.
  async busy(browser, server, lang) {
    const a = await session(browser, server.url, {}, lang);
    await untilTheWrite(a);
    const b = await session(browser, server.url, {}, lang, { context: a.context, granted: true });
    const busy = await b.next(is('page', 'busy'), 'the second tab saying the receiver is busy');
    await b.next((e) => is('page', 'text', { id: IDC_HINT })(e)
      && /busy|正忙/.test(e.text), "the dialog's hint saying so");
    await b.shot(`${lang}-busy`);
    assert(/busy|正忙/.test(busy.text), `the page's words: ${busy.text}`);
    await a.next(is('page', 'messagebox', { okCancel: false }), 'the first tab\'s success');
    assert(await flashHoldsImage(a), 'the first tab\'s update did not write the image');
    noRuleBroken(a.log);
    assert(codesOut(b.log).length === 0 && !b.log.some(is('hid', 'open')),
      `the second tab touched the receiver: ${JSON.stringify(b.log.filter((e) => e.source === 'hid' || e.source === 'wire'))}`);
    await a.closeTab();
    await b.next(is('page', 'free'), 'the second tab taking over');
    await b.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'its update button');
    const over = b.log.findIndex(is('page', 'free'));
    assert(b.log.findIndex(is('wire', 'out')) > over, 'a report went out before the take-over');
    noRuleBroken(b.log);
    await b.close();
  },
  // The page going away during the write is a stop request: the write stops
  // after its current block, the hint says where the receiver waits, and the
  // dialog ends, without a success and without the CRC check.
  async pageHidden(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang);
    await untilTheWrite(s);
    await s.evaluate(`(window.dispatchEvent(new PageTransitionEvent('pagehide')), true)`);
    const end = await s.next(is('page', 'end'), 'the dialog ended');
    assert(end.result === 2, `the dialog ended with ${end.result}, not as a close`);
    const at = s.log.indexOf(end);
    const hint = s.log.slice(0, at).filter(is('page', 'text', { id: IDC_HINT })).pop();
    assert(hint && /stopped|中断/.test(hint.text), `the last hint: ${hint && hint.text}`);
    assert(!s.log.some(is('page', 'messagebox', { okCancel: false })), 'a success was shown');
    assert(!s.log.some(is('wire', 'out', { code: CMD.CHECK_CRC })), 'the write went on to its end');
    noRuleBroken(s.log);
    await s.close();
  },
  // During the write the page says not to unplug the receiver; leaving the
  // page asks through the browser, and staying keeps the update; the
  // dialog's close asks, Cancel its default (Enter), and going on writes the
  // receiver to its end.
  async closeDuringWrite(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang);
    const dialogs = [];
    let dialogClosed;
    const browserDialogClosed = new Promise((ok) => { dialogClosed = ok; });
    s.on((m) => {
      if (m.method === 'Page.javascriptDialogClosed') dialogClosed();
      if (m.method !== 'Page.javascriptDialogOpening') return;
      dialogs.push(m.params.type);
      s.send('Page.handleJavaScriptDialog', { accept: false });
    });
    // The 64 KiB file: its write outlasts the steps taken during it, so the
    // question is answered before the write could end by itself.
    await untilTheWrite(s, figureDat);
    await s.seen(is('page', 'guard', { on: true }), 'the page guarded', 0);
    const hint = s.log.filter(is('page', 'text', { id: IDC_HINT })).at(-1);
    assert(hint && /unplug|拔出/.test(hint.text), `the hint during the write: ${hint && hint.text}`);
    await s.shot(`${lang}-writing`);
    s.send('Page.reload', {}).catch(() => {});
    await s.next(is('page', 'beforeunload'), 'the browser asked before the page goes');
    // The browser's own question gives the focus back as it closes: the
    // dialog's question comes after it.
    await browserDialogClosed;
    await s.click('#dialog .caption .close');
    const question = await s.next(is('page', 'messagebox', { okCancel: true }), 'the question of the close');
    assert(await s.evaluate('document.activeElement.dataset.answer') === '2', 'Cancel is not the default');
    await s.shot(`${lang}-close-question`);
    assert(question.defaultCancel && /boot loader|引导程序/.test(question.text),
      `the question: ${JSON.stringify(question)}`);
    await s.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Enter', code: 'Enter',
      windowsVirtualKeyCode: 13, text: '\r' });
    await s.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Enter', code: 'Enter',
      windowsVirtualKeyCode: 13 });
    await s.next(is('page', 'answer', { value: 2 }), 'Enter answering Cancel');
    await s.next(is('page', 'messagebox', { okCancel: false }), 'the success');
    assertOrder(s.log, [
      [is('page', 'guard', { on: true }), 'the page guarded'],
      [is('page', 'beforeunload'), 'leaving asked about'],
      [is('page', 'messagebox', { okCancel: true, defaultCancel: true }), 'the question'],
      [is('wire', 'out', { code: CMD.CHECK_CRC }), 'the CRC check'],
      [is('page', 'guard', { on: false }), 'the guard lifted'],
      [is('page', 'messagebox', { okCancel: false }), 'the success'],
    ], 'the close during the write');
    assert(dialogs.includes('beforeunload'), `the browser's dialogs: ${dialogs}`);
    assert(!s.log.some(is('page', 'end')), 'the dialog ended');
    assert(await flashHoldsImage(s, figureImage), 'the flash does not hold the image');
    noRuleBroken(s.log);
    await s.close();
  },
  // A tab that has only chosen the receiver holds nothing: a second tab
  // finds it free and offers the update.
  async idleTab(browser, server, lang) {
    const a = await session(browser, server.url, {}, lang);
    await a.next(is('page', 'ask', { why: 'first' }), 'the first ask');
    await a.click('#select');
    await a.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the first tab\'s button');
    const b = await session(browser, server.url, {}, lang, { context: a.context, granted: true });
    await b.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the second tab\'s button');
    assert(!b.log.some(is('page', 'busy')) && !a.log.some(is('page', 'busy')),
      'a tab said the receiver is busy');
    assert(b.log.some(is('wire', 'out', { code: CMD.APP_GET_PID })), 'the second tab did not probe');
    await a.closeTab();
    await b.close();
  },
  // The stand-in keeps the browser's rules, so a page that broke them would
  // show in the record: a chooser without a click, and a report longer or
  // shorter than the report descriptor gives, are refused and recorded.
  async standInRules(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang);
    await s.next(is('page', 'ask', { why: 'first' }), 'the first ask');
    const noClick = await s.evaluate(`navigator.hid.requestDevice({ filters: [{ vendorId: 0x3a7c }] })
      .then(() => 'granted', (e) => e.name)`);
    await s.click('#select');
    await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the update button');
    const lengths = await s.evaluate(`navigator.hid.getDevices().then(async ([device]) => {
      const out = [];
      for (const n of [64, 62, 63]) {
        out.push(await device.sendReport(0x81, new Uint8Array(n)).then(() => n + ' sent', () => n + ' refused'));
      }
      return out;
    })`);
    assert(noClick === 'SecurityError', `a chooser without a click: ${noClick}`);
    assert(JSON.stringify(lengths) === JSON.stringify(['64 refused', '62 refused', '63 sent']),
      `reports of the wrong length: ${lengths}`);
    assertOrder(s.log, [
      [is('hid', 'refused-no-click'), 'the chooser without a click refused'],
      [is('hid', 'refused-length', { size: 64, expected: 63 }), 'a longer report refused'],
      [is('hid', 'refused-length', { size: 62, expected: 63 }), 'a shorter report refused'],
    ], 'the stand-in');
    await s.close();
  },
  // After an update the page offers what it recorded: the link saves a
  // .jsonl file that the project's reader takes and, through the command
  // line of the native build (VU_NATIVE_CLI), replays as recorded.
  async recording(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang);
    const success = await wholeUpdate(s, lang, { tag: 'recording' });
    const offered = await s.seen(is('page', 'recording-offered'), 'the link to the recording',
      s.log.indexOf(success));
    await s.shot(`${lang}-recording-link`);
    assert(offered.text === (lang === 'zh-CN'
      ? '保存与接收器往来的记录（报告问题时请附上此文件）'
      : 'Save the recording of what passed to and from the receiver (attach it to a problem report)'),
    `the link: ${JSON.stringify(offered)}`);
    // Saved as a user saves it: a click on the link, the browser's download.
    const dir = join(outDir, `recording-${lang}`);
    mkdirSync(dir, { recursive: true });
    await browser.send('Browser.setDownloadBehavior', { behavior: 'allowAndName',
      downloadPath: dir, browserContextId: s.context, eventsEnabled: true });
    const saved = new Promise((ok) => {
      let name = null;
      browser.on((m) => {
        if (m.method === 'Browser.downloadWillBegin') name = m.params.suggestedFilename;
        if (m.method === 'Browser.downloadProgress' && m.params.state === 'completed') {
          ok({ name, path: join(dir, m.params.guid) });
        }
      });
    });
    await s.click('#recording');
    const made = await s.next(is('page', 'recording'), 'the recording made for the link');
    const file = await saved;
    assert(/\.jsonl$/.test(made.name) && file.name === made.name,
      `saved as ${file.name}, offered as ${made.name}`);
    const text = readFileSync(file.path, 'utf8');
    assert(Buffer.byteLength(text) === made.size && text.endsWith('\n'),
      'the saved file is not the recording');
    const lines = text.slice(0, -1).split('\n').map((l) => JSON.parse(l));
    const [header, footer] = [lines[0], lines.at(-1)];
    const events = lines.slice(1, -1);
    const sha256 = createHash('sha256').update(readFileSync(goodDat)).digest('hex');
    assert(header.type === 'header' && header.program === 'vantrel-update-web'
      && header.backend === 'webhid' && header.platform === 'web' && header.firmware === null
      && header.language === (lang === 'zh-CN' ? '0x0804' : '0x0409'), `the header: ${lines[0]}`);
    assert(footer.type === 'footer' && footer.exit_status === 0 && footer.events === events.length
      && footer.firmware.sha256 === sha256 && footer.firmware.header
        === readFileSync(goodDat).subarray(0, 28).toString('hex'), `the footer: ${JSON.stringify(footer)}`);
    assert(events.every((e, i) => e.n === i + 1), 'the events are not numbered in order');
    // The same update as the wire carried: every report the page sent, in order.
    const sent = events.filter((e) => e.type === 'write').map((e) => e.report);
    const wire = (await s.evaluate('navigator.hid.sim.sent()'))
      .map((r) => Buffer.from(r).toString('hex'));
    assert(sent.length > 0 && JSON.stringify(sent) === JSON.stringify(wire.slice(0, sent.length)),
      `the recorded reports are not the ones sent (${sent.length} recorded, ${wire.length} sent)`);
    const cli = process.env.VU_NATIVE_CLI;
    if (!cli || !existsSync(cli)) {
      console.log(`note  recording (${lang}): no native command line (${cli}): not replayed`);
    } else {
      const run = (...args) => spawnSync(cli, args, { encoding: 'utf8', env: { ...process.env, LANGUAGE: 'en' } });
      const info = run('replay-info', file.path);
      assert(info.status === 0 && /^Program: {3}vantrel-update-web .* on web \(webhid\)/m.test(info.stdout)
        && /^Outcome: .*\(exit status 0\)/m.test(info.stdout), `replay-info: ${info.stdout}${info.stderr}`);
      const replay = run('--replay', file.path, '--replay-speed', 'fast', '--yes', '--wait', '2',
        'update', goodDat);
      assert(replay.status === 0 && /the replay ended as recorded/.test(replay.stderr),
        `the replay (exit status ${replay.status}): ${replay.stderr}`);
    }
    noRuleBroken(s.log);
    await s.close();
  },
  // The browser refusing to open the receiver (as Chromium does on Linux
  // without access to its device node): the page says what to do for the
  // system it runs on (the package's rule, shown and copyable, on Linux;
  // another program to close elsewhere), the dialog's hint says the browser
  // may not open it (not that another tab holds it), nothing is sent, and
  // "Try again" opens it once it may.
  async denied(browser, server, lang) {
    const rule = readFileSync(join(sourceDir, 'platform/linux/70-vantrel-receiver.rules'), 'utf8')
      .split('\n').find((l) => l.startsWith('KERNEL'));
    const systems = [
      ['linux', ''],
      ['other', `Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'Win32' });
        Object.defineProperty(Navigator.prototype, 'userAgentData',
          { get: () => ({ platform: 'Windows', mobile: false, brands: [] }) });`],
    ];
    for (const [system, before] of systems) {
      const s = await session(browser, server.url, {}, lang, { before });
      await s.next(is('page', 'ask', { why: 'first' }), 'the first ask');
      await s.evaluate('navigator.hid.openable = false');
      await s.click('#select');
      const shown = await s.next(is('page', 'denied-shown'), 'the refusal explained');
      const hint = await s.next((e) => is('page', 'text', { id: IDC_HINT })(e)
        && /browser may not open|浏览器无法打开/.test(e.text), "the dialog's hint");
      assert(!/busy|正忙/.test(hint.text), `the hint says another tab: ${hint.text}`);
      await s.shot(`${lang}-denied-${system}`, { full: true });
      assert(shown.system === system, `explained for ${shown.system}, not ${system}`);
      const words = {
        linux: lang === 'zh-CN' ? [/udev/, /70-vantrel-receiver\.rules/, /重新插入/, /重试/]
          : [/udev rule/, /70-vantrel-receiver\.rules/, /plug the receiver in again/, /Try again/],
        other: lang === 'zh-CN' ? [/另一个程序/, /关闭/, /重试/] : [/Another program/, /Close it/, /Try again/],
      }[system];
      assert(words.every((w) => w.test(shown.text)) && (system === 'linux') === /udev/.test(shown.text),
        `the page's words: ${shown.text}`);
      assert(await s.evaluate(`!document.getElementById('udev-rule').checkVisibility()`) === (system !== 'linux'),
        'the rule is shown where it does not apply, or not where it does');
      if (system === 'linux') {
        assert(await s.evaluate(`document.getElementById('udev-rule').textContent`) === rule,
          "the rule shown is not the package's");
        await s.click('#copy');
        const copied = await s.next((e) => e.source === 'page'
          && (e.kind === 'rule-copied' || e.kind === 'rule-selected'), 'the rule copied');
        assert(copied.rule === rule && await s.evaluate('String(getSelection())') === rule,
          `copied ${JSON.stringify(copied)}`);
      }
      await s.evaluate('navigator.hid.openable = true');
      await s.click('#retry');
      await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the update button after the retry');
      assertOrder(s.log, [
        [is('hid', 'open-denied'), 'the browser refusing to open it'],
        [is('page', 'denied-shown'), 'the page explaining'],
        [is('page', 'retry'), 'tried again'],
        [is('page', 'denied-cleared'), 'the explanation gone'],
        [is('hid', 'open'), 'opened'],
        [is('wire', 'out'), 'the first report'],
      ], `the refusal on ${system}`);
      const retry = s.log.findIndex(is('page', 'retry'));
      assert(codesOut(s.log.slice(0, retry)).length === 0, 'reports went out before the receiver opened');
      noRuleBroken(s.log);
      await s.close();
    }
  },
  // Any window and zoom: the dialog inside the viewport's width at its own
  // size where it fits and scaled down as a whole where it does not, the
  // page's texts reflowed (nothing wider than the viewport), and all of it
  // reachable by scrolling; at 320, 375 and 1920 px and at 200 % zoom, and
  // the message boxes likewise.
  async layout(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang);
    await s.next(is('page', 'ask', { why: 'first' }), 'the first ask');
    await s.click('#select');
    await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the update button');
    const natural = await s.evaluate(`document.getElementById('dialog').getBoundingClientRect().width`);
    const windows = [['320', 320, 568, 1], ['375', 375, 667, 1], ['1920', 1920, 1080, 1],
      ['zoom200', 640, 360, 2]];
    const measure = (selector) => s.evaluate(`new Promise((done) => requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
        const page = document.scrollingElement;
        done({ left: r.left, right: r.right, top: r.top + scrollY, bottom: r.bottom + scrollY,
          width: r.width, viewport: innerWidth, scrollWidth: page.scrollWidth,
          scrollHeight: page.scrollHeight });
      })))`);
    const inside = (m, what) => {
      assert(m.left >= 0 && m.right <= m.viewport + 0.5 && m.scrollWidth <= m.viewport
        && m.top >= 0 && m.bottom <= m.scrollHeight + 0.5, `${what}: ${JSON.stringify(m)}`);
    };
    for (const [name, width, height, deviceScaleFactor] of windows) {
      await s.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor, mobile: false });
      const m = await measure('#dialog');
      inside(m, `the dialog at ${name}`);
      // Scaled only where it must be, and then to the page's width.
      if (natural + 32 <= width) assert(Math.abs(m.width - natural) < 0.5, `scaled at ${name}: ${m.width}`);
      else assert(m.width >= width - 40, `scaled too far at ${name}: ${m.width} of ${width}`);
      for (const selector of ['#intro', '.help', '#select']) {
        inside(await measure(selector), `${selector} at ${name}`);
      }
      await s.shot(`${lang}-layout-${name}`, { full: true });
      // The manifest's screenshots (platform/web/page/screenshots): the
      // window as a user sees it, wide and narrow.
      if (name === '1920' || name === '375') {
        await s.evaluate('(scrollTo(0, 0), true)');
        await s.shot(`${lang}-window-${name}`);
      }
    }
    await s.send('Emulation.setDeviceMetricsOverride', { width: 320, height: 568, deviceScaleFactor: 1, mobile: false });
    inside(await measure('#dialog'), 'the dialog at 320 again');
    await s.click(`[data-id="${IDC_USB_UPDATE}"]`);
    await s.next(is('page', 'ask', { why: 'boot' }), 'the ask in boot mode');
    await s.click('#select');
    await s.next(is('page', 'filedialog'), 'the file choice');
    inside(await measure('dialog.box'), 'the file choice at 320');
    await s.shot(`${lang}-layout-320-file`);
    noRuleBroken(s.log);
    await s.close();
  },
  // By keyboard: the Tab order follows the dialog (the close last, named in
  // words), Escape on the dialog ends nothing, a confirmation's Escape is
  // its Cancel and its default button has the focus, the focus never falls
  // to the page's body, and the page is checked in each stage of an update
  // (the write among them); after the success the page says the update is
  // done and selecting again is only for another receiver.
  async keyboard(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang);
    await s.send('Emulation.setFocusEmulationEnabled', { enabled: true });
    const key = async (code, shift = false) => {
      const k = { Tab: [9, 'Tab'], Escape: [27, 'Escape'] }[code];
      for (const type of ['rawKeyDown', 'keyUp']) {
        await s.send('Input.dispatchKeyEvent', { type, key: k[1], code: k[1],
          windowsVirtualKeyCode: k[0], modifiers: shift ? 8 : 0 });
      }
    };
    const focused = () => s.evaluate(`(() => { const e = document.activeElement;
      return e === document.body || !e ? 'body' : (e.dataset.id ? 'control ' + e.dataset.id
        : e.id ? '#' + e.id : e.className + ':' + (e.getAttribute('aria-label') || e.textContent)); })()`);
    await s.next(is('page', 'ask', { why: 'first' }), 'the first ask');
    await s.click('#select');
    await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the update button');
    const granted = await focused();
    assert(granted !== 'body', 'the focus fell to the body when the select button went');
    await s.evaluate(`document.querySelector('[data-id="${IDC_USB_UPDATE}"]').focus(), true`);
    await key('Tab');
    const afterUpdate = await focused();
    await key('Escape');
    assert(afterUpdate === `close:${lang === 'zh-CN' ? '关闭' : 'Close'}`,
      `after "USB Update" the Tab goes to ${afterUpdate}`);
    await s.click(`[data-id="${IDC_USB_UPDATE}"]`);
    await s.next(is('page', 'ask', { why: 'boot' }), 'the ask in boot mode');
    await s.click('#select');
    await s.next(is('page', 'filedialog'), 'the file choice');
    await s.chooseFile(goodDat);
    await s.next(is('page', 'messagebox', { okCancel: true }), 'the version question');
    const question = await s.evaluate(`(() => { const d = document.querySelector('dialog.box[open]');
      const name = document.getElementById(d.getAttribute('aria-labelledby')).textContent;
      const text = document.getElementById(d.getAttribute('aria-describedby')).textContent;
      return { role: d.getAttribute('role'), name, text, focus: document.activeElement.dataset.answer }; })()`);
    assert(question.role === 'alertdialog' && question.name === 'Vantrel Update v2.15'
      && /2\.15/.test(question.text) && question.focus === '1', `the question: ${JSON.stringify(question)}`);
    await key('Escape');
    const cancelled = await s.next(is('page', 'answer'), 'the answer to the question');
    assert(cancelled.value === 2, `Escape answered ${cancelled.value}, not Cancel`);
    // Once more, through to the end, the write checked on its way.
    await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the update button again');
    await s.click(`[data-id="${IDC_USB_UPDATE}"]`);
    await s.next(is('page', 'filedialog'), 'the file choice again');
    await s.chooseFile(goodDat);
    await s.next(is('page', 'messagebox', { okCancel: true }), 'the version question again');
    await s.click('dialog.box button[data-answer="1"]');
    await s.next(is('wire', 'out', { code: CMD.WRITE_FLASH }), 'the write');
    await s.shot(`${lang}-writing`);
    const bar = await s.evaluate(`(() => { const b = document.querySelector('[role="progressbar"]');
      return [b.getAttribute('aria-label'), b.getAttribute('aria-valuemin'), b.getAttribute('aria-valuemax')]; })()`);
    assert(bar[0] && bar[1] === '0' && bar[2] === '100', `the bar: ${bar}`);
    await s.next(is('page', 'messagebox', { okCancel: false }), 'the success message');
    await s.click('dialog.box button[data-answer="1"]');
    const done = await s.next(is('page', 'done-shown'), 'the page saying the update is done');
    const again = await s.seen((e) => is('page', 'ask', { why: 'restarted' })(e)
      && /another|另一个/.test(e.text), 'the select button for another receiver', 0);
    await s.shot(`${lang}-done`, { full: true });
    assert(/update is done|升级已完成/.test(done.text) && /only|只有/.test(done.text), `the page's words: ${done.text}`);
    assert(await focused() !== 'body', 'the focus fell to the body after the success');
    assert(!s.log.some(is('page', 'end')), 'a key ended the dialog');
    assert(s.log.indexOf(again) >= 0);
    noRuleBroken(s.log);
    await s.close();
  },
  // The bytes a visitor's browser fetches, from a plain host and from one
  // that serves the precompressed files: on a first visit (the page, then
  // its service worker keeping it) and on a second, with the time to the
  // usable page (its first ask) at 1.6 Mbit/s. Figures for
  // docs/performance.md, not checked here, beyond the page becoming usable.
  async transfer(browser, _server, lang) {
    const network = { latency: 40, downloadThroughput: 1.6e6 / 8, uploadThroughput: 0.75e6 / 8 };
    const out = {};
    for (const gzip of [false, true]) {
      const host = await serveCounting(pageDir, { gzip });
      try {
        // No stand-in: its simulator is not the visitor's to fetch.
        const s = await session(browser, host.url, null, lang, { network, shots: false });
        await s.next(is('page', 'ask', { why: 'first' }), 'the first visit usable');
        const usable = s.log.find(is('page', 'ask', { why: 'first' })).t;
        // Until then the page said it was loading, in the page's language.
        await s.next(is('page', 'loaded'), 'the loading state ended');
        assertOrder(s.log, [[is('page', 'loading'), 'the loading state'],
          [is('page', 'ask', { why: 'first' }), 'the first ask'], [is('page', 'loaded'), 'loaded']],
        'the first visit');
        const loading = s.log.find(is('page', 'loading')).text;
        assert(/[\u4e00-\u9fff]/.test(loading) === (lang === 'zh-CN'), `the loading state: ${loading}`);
        await s.seen(is('page', 'offline-ready'), 'the page kept', 0);
        const first = { ...host.counted };
        s.mark();
        await s.send('Page.reload', { ignoreCache: false });
        await s.next(is('page', 'ask', { why: 'first' }), 'the second visit usable');
        out[gzip ? 'gzip_host' : 'plain_host'] = {
          first_visit: first,
          second_visit: { bytes: host.counted.bytes - first.bytes,
            requests: host.counted.requests - first.requests },
          usable_ms_at_1_6_mbit: Math.round(usable) };
        await s.close();
      } finally {
        host.stop();
      }
    }
    transfer[lang] = out;
    console.log(`note  transfer (${lang}): ${JSON.stringify(out)}`);
  },
  // The page's own demo: the receiver model behind navigator.hid, no stand-in.
  async demo(browser, server, lang) {
    const s = await session(browser, server.url, null, lang, { query: '?sim' });
    await s.next(is('page', 'ask', { why: 'first' }), 'the first ask');
    await s.click('#select');
    await s.next(is('page', 'granted'), 'the receiver granted');
    await s.next(is('page', 'enable', { id: IDC_USB_UPDATE, on: true }), 'the update button');
    await s.shot(`${lang}-demo`);
    await s.close();
  },
  async noWebHid(browser, server, lang) {
    const s = await session(browser, server.url, null, lang,
      { before: 'delete Navigator.prototype.hid;' });
    const stopped = await s.next(is('page', 'stopped'), 'the page stopping');
    await s.shot(`${lang}-no-webhid`);
    assert(stopped.why === 'no-webhid', `stopped for ${stopped.why}`);
    assert(/Chrome, Edge|Chrome、Edge/.test(stopped.text), 'the message names no browser');
    const language = await s.evaluate('navigator.language');
    assert(/[\u4e00-\u9fff]/.test(stopped.text) === (lang === 'zh-CN'),
      `the page's language is not the browser's (${language}): ${stopped.text}`);
    await s.close();
  },
  // The program itself does not arrive: the page says so and shows no dialog.
  async programMissing(browser, server, lang) {
    const s = await session(browser, server.url, {}, lang, { failing: 'vantrel-update-web.wasm' });
    const stopped = await s.next(is('page', 'stopped'), 'the page stopping');
    await s.shot(`${lang}-program-missing`);
    assert(stopped.why === 'aborted', `stopped for ${stopped.why}`);
    assert(!s.log.some(is('page', 'ask')), 'the page asked for the receiver');
    await s.close();
  },
};

const langs = ['en-US', 'zh-CN'];
const figures = {};
const transfer = {};
let failed = 0;
const server = await serve();
try {
  for (const lang of langs) {
    const browser = await launchBrowser({ lang });
    try {
      for (const [name, run] of Object.entries(cases)) {
        if (only.length > 0 && !only.includes(name)) continue;
        const label = `${name} (${lang})`;
        try {
          const figure = await run(browser, server, lang);
          if (figure) figures[lang] = figure;
          console.log(`ok    ${label}`);
        } catch (e) {
          failed++;
          console.log(`FAIL  ${label}: ${e.message}`);
        }
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  server.stop();
}
// What the browser downloads, as served and gzip-compressed.
const sizes = {};
for (const file of readdirSync(pageDir).sort()) {
  if (!statSync(join(pageDir, file)).isFile()) continue;
  const bytes = readFileSync(join(pageDir, file));
  sizes[file] = { bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
}
if (Object.keys(figures).length > 0) {
  writeFileSync(join(outDir, 'web-figures.json'), JSON.stringify({
    measured: new Date().toISOString(), load_1min: loadavg()[0],
    image_kib: (figureImage.length - kZoneAddr) / 1024, sizes, update: figures, transfer }, null, 2));
}
console.log(failed === 0 ? 'web: all cases passed' : `web: ${failed} case(s) failed`);
process.exit(failed === 0 ? 0 : 1);
