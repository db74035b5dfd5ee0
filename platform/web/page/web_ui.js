// The page's side of the window toolkit (platform/web/web_toolkit.cpp): draws
// the dialog of the template it is given, at the template's proportions, and
// hands clicks, message-box answers and file choices back to the program.
// Every change the program makes arrives here in order.
'use strict';

const VantrelWebUi = (() => {
  const kMaxFileBytes = 16 * 1024 * 1024 + 4096;
  // The bar is drawn at most this often while it rises: every drawing is a
  // frame of the browser's rendering on the page's one thread, which the
  // update's blocks share, and at a percent every block or two on a small
  // image that cost a USB frame every few blocks.
  const kBarDrawMs = 100;
  let module = null;
  let texts = null;           // the page's own words in the user's language
  let note = () => {};        // the page's record of what it showed
  const controls = new Map(); // id -> { el, cls, lower, upper }
  // The screen kept on while a receiver is written, where the browser has
  // a wake lock: a machine that sleeps mid-write leaves it erased.
  let awakeWanted = false;
  let wakeLock = null;
  let guarded = false;        // the program writes the receiver: leaving is asked

  // Dialog units to pixels with the template font's base units: the average
  // width of the 52 Latin letters and the font's height, as the platform
  // converts them (x / 4, y / 8).
  function baseUnits(font) {
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = font;
    const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
    const m = ctx.measureText(letters);
    const height = (m.fontBoundingBoxAscent || 12) + (m.fontBoundingBoxDescent || 3);
    return { x: Math.round(m.width / 52), y: Math.round(height) };
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function create(json) {
    const t = JSON.parse(json);
    const font = `${t.points}pt "${t.face}", Tahoma, "DejaVu Sans", "WenQuanYi Micro Hei", sans-serif`;
    const base = baseUnits(font);
    const px = (v) => Math.round((v * base.x) / 4);
    const py = (v) => Math.round((v * base.y) / 8);
    const root = document.getElementById('dialog');
    root.replaceChildren();
    root.hidden = false;
    const caption = el('div', 'caption');
    const title = el('span', 'title', t.caption);
    document.title = t.caption;
    title.id = 'dialog-title';
    const close = el('button', 'close', '\u00d7');
    close.title = texts.close;
    close.setAttribute('aria-label', texts.close);
    close.addEventListener('click', () => module._vu_ui_close());
    caption.append(title, close);
    const client = el('div', 'client');
    client.style.width = `${px(t.cx)}px`;
    client.style.height = `${py(t.cy)}px`;
    client.style.font = font;
    for (const c of t.controls) {
      let e;
      if (c.cls === 'button') {
        e = el('button', 'push', c.text);
        e.addEventListener('click', () => module._vu_ui_click(c.id));
      } else if (c.cls === 'msctls_progress32') {
        e = el('div', 'progress');
        e.append(el('div', 'fill'));
        e.setAttribute('role', 'progressbar');
        e.setAttribute('aria-label', texts.progress);
        e.setAttribute('aria-valuemin', '0');
        e.setAttribute('aria-valuemax', '100');
        e.setAttribute('aria-valuenow', '0');
      } else {
        e = el('div', c.center ? 'static center' : 'static', c.text);
        // The hint and the result are read out as they change.
        e.setAttribute('aria-live', 'polite');
      }
      e.dataset.id = c.id;
      Object.assign(e.style, { left: `${px(c.x)}px`, top: `${py(c.y)}px`,
        width: `${px(c.cx)}px`, height: `${py(c.cy)}px` });
      e.hidden = !c.visible;
      if (c.disabled) e.setAttribute('disabled', '');
      controls.set(c.id, { el: e, cls: c.cls, lower: 0, upper: 100, pos: 0, drawn: -Infinity,
        timer: null });
      client.append(e);
    }
    // The caption last, so that the Tab order follows the dialog's own
    // controls and the close comes after them; page.css draws it on top.
    root.append(client, caption);
    // While the program writes the receiver, the browser asks before the
    // page goes (a reload, another address, the tab closed).
    window.addEventListener('beforeunload', (e) => {
      if (!guarded) return;
      e.preventDefault();
      e.returnValue = '';
      note('beforeunload', {});
    });
    // The page going away all the same: a stop request nobody can be asked
    // about, answered at the update's next safe point. A page brought back
    // from the browser's cache starts anew rather than show a dialog that
    // has ended.
    window.addEventListener('pagehide', () => module._vu_ui_leave(), { once: true });
    window.addEventListener('pageshow', (e) => {
      if (e.persisted) location.reload();
    });
    note('dialog', { caption: t.caption, controls: t.controls.map((c) => [c.id, c.text]) });
  }

  function drawBarNow(c) {
    clearTimeout(c.timer);
    c.timer = null;
    c.drawn = performance.now();
    const span = c.upper - c.lower;
    const part = span > 0 ? (c.pos - c.lower) / span : 0;
    c.el.firstChild.style.transform = `scaleX(${Math.round(part * 1000) / 1000})`;
    c.el.setAttribute('aria-valuenow', String(c.pos));
  }
  // A bar back at its start (an update stopped or begun) is drawn at once;
  // a rising one within kBarDrawMs, at its latest position.
  function drawBar(c) {
    const since = performance.now() - c.drawn;
    if (c.pos <= c.lower || since >= kBarDrawMs) drawBarNow(c);
    else if (c.timer === null) c.timer = setTimeout(() => drawBarNow(c), kBarDrawMs - since);
  }

  // A box of the page over the dialog; answers once. Named by its caption
  // and described by its text. `focus`: the index of the button that Enter
  // answers (the first one).
  let boxes = 0;
  function box(caption, body, buttons, onAnswer, focus = 0) {
    const d = el('dialog', 'box');
    const head = el('div', 'caption');
    const title = el('span', 'title', caption);
    const n = ++boxes;
    title.id = `box-title-${n}`;
    body.id = `box-text-${n}`;
    d.setAttribute('role', 'alertdialog');
    d.setAttribute('aria-labelledby', title.id);
    d.setAttribute('aria-describedby', body.id);
    head.append(title);
    const row = el('div', 'buttons');
    let answered = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      d.close();
      d.remove();
      onAnswer(value);
    };
    for (const [label, value] of buttons) {
      const b = el('button', 'push', label);
      b.dataset.answer = value;
      if (row.childElementCount === focus) b.autofocus = true;
      b.addEventListener('click', () => answer(value));
      row.append(b);
    }
    d.append(head, body, row);
    // Escape: Cancel where there is one, otherwise the only button.
    d.addEventListener('cancel', (e) => {
      e.preventDefault();
      answer(buttons[buttons.length - 1][1]);
    });
    document.body.append(d);
    d.showModal();
    if (!body.querySelector('input')) row.children[focus].focus();
    return { dialog: d, answer };
  }

  return {
    attach(m, pageTexts, record) {
      module = m;
      texts = pageTexts;
      note = record;
    },
    create,
    setText(id, text) {
      const c = controls.get(id);
      if (c) c.el.textContent = text;
      note('text', { id, text });
    },
    enable(id, on) {
      const c = controls.get(id);
      if (c) c.el.toggleAttribute('disabled', !on);
      note('enable', { id, on: !!on });
    },
    show(id, on) {
      const c = controls.get(id);
      if (c) c.el.hidden = !on;
      note('show', { id, on: !!on });
    },
    range(id, lower, upper) {
      const c = controls.get(id);
      if (c) {
        c.lower = lower;
        c.upper = upper;
        c.el.setAttribute('aria-valuemin', String(lower));
        c.el.setAttribute('aria-valuemax', String(upper));
        drawBar(c);
      }
      note('range', { id, lower, upper });
    },
    pos(id, pos) {
      const c = controls.get(id);
      if (c) { c.pos = pos; drawBar(c); }
      note('pos', { id, pos });
    },
    // Pixels 0xAARRGGBB, rows from the top, at `at` in the program's memory.
    icon(width, height, at) {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      const image = ctx.createImageData(width, height);
      const words = new Uint32Array(module.HEAPU8.buffer, at, width * height);
      for (let i = 0; i < words.length; i++) {
        const w = words[i];
        image.data.set([(w >>> 16) & 255, (w >>> 8) & 255, w & 255, w >>> 24], i * 4);
      }
      ctx.putImageData(image, 0, 0);
      let link = document.querySelector('link[rel="icon"]');
      if (!link) {
        link = document.createElement('link');
        link.rel = 'icon';
        document.head.append(link);
      }
      link.href = canvas.toDataURL('image/png');
      note('icon', { width, height });
    },
    title(text) {
      document.getElementById('dialog-title').textContent = text;
      document.title = text;
      note('title', { text });
    },
    // `buttons`: 0 OK, 1 OK and Cancel, 2 OK and Cancel with Cancel the default.
    messageBox(text, caption, buttons) {
      const okCancel = buttons !== 0;
      const list = okCancel ? [[texts.ok, 1], [texts.cancel, 2]] : [[texts.ok, 1]];
      note('messagebox', { text, caption, okCancel, defaultCancel: buttons === 2 });
      box(caption, el('p', 'message', text), list, (value) => {
        note('answer', { value });
        module._vu_ui_answer(value);
      }, buttons === 2 ? 1 : 0);
    },
    guard(on) {
      guarded = !!on;
      note('guard', { on: guarded });
    },
    // The file choice: the browser opens its picker only from a click on the
    // input, so the box shows the input itself.
    fileDialog(filter) {
      const parts = filter.split('|');
      const accept = (parts[1] || '').split(';').map((p) => p.replace(/^\*/, '')).join(',');
      const body = el('div', 'file');
      const label = el('label', null, texts.chooseFile);
      const input = el('input');
      input.type = 'file';
      input.accept = accept || '.dat';
      input.id = 'firmware-file';
      label.append(input);
      body.append(label);
      note('filedialog', { accept: input.accept });
      const b = box(texts.open, body, [[texts.cancel, 2]], (value) => {
        if (value === 2) { note('filecancel', {}); module._vu_ui_file_cancelled(); }
      });
      input.addEventListener('change', async () => {
        const file = input.files[0];
        if (!file) return;
        // The bytes go to the program's parser as they are, nothing read
        // here. No update holds more than 16 MiB, so nothing past that (and
        // the header) is ever read: a huge file cannot exhaust the memory.
        const bytes = new Uint8Array(await file.slice(0, kMaxFileBytes).arrayBuffer());
        const at = module._malloc(bytes.length || 1);
        if (!at) return;
        module.HEAPU8.set(bytes, at);
        const n = module.lengthBytesUTF8(file.name) + 1;
        const name = module._malloc(n);
        module.stringToUTF8(file.name, name, n);
        note('file', { name: file.name, size: bytes.length });
        b.dialog.close();
        b.dialog.remove();
        module._vu_ui_file(name, at, bytes.length);
      });
    },
    // After each update: the link that saves the recording. A click asks
    // the program for it as it stands (recording() below), before the
    // browser follows the link.
    offerRecording() {
      const link = document.getElementById('recording');
      if (!link.href) link.addEventListener('click', () => module._vu_ui_save_recording());
      link.href = '#';
      link.textContent = texts.saveRecording;
      link.hidden = false;
      note('recording-offered', { text: link.textContent });
    },
    // The recording, `size` bytes at `at`: what the link saves.
    recording(at, size) {
      const link = document.getElementById('recording');
      if (link.href.startsWith('blob:')) URL.revokeObjectURL(link.href);
      link.href = URL.createObjectURL(new Blob([module.HEAPU8.slice(at, at + size)],
        { type: 'application/jsonl' }));
      const stamp = new Date().toISOString().replace(/[-:]|\.\d+/g, '');
      link.download = `vantrel-update-${stamp}.jsonl`;
      note('recording', { name: link.download, size });
    },
    // From the erase to the write's end. Refused or not there, the update
    // goes on, and the record says so.
    awake(on) {
      awakeWanted = !!on;
      note('wake-lock', { wanted: awakeWanted });
      if (!on) {
        if (wakeLock) wakeLock.release();
        wakeLock = null;
        return;
      }
      if (!navigator.wakeLock) {
        note('wake-lock', { held: false, why: 'none in this browser' });
        return;
      }
      navigator.wakeLock.request('screen').then((lock) => {
        if (!awakeWanted) {
          lock.release();
          return;
        }
        wakeLock = lock;
        note('wake-lock', { held: true });
      }, (e) => note('wake-lock', { held: false, why: e.name }));
    },
    end(result) {
      const root = document.getElementById('dialog');
      root.hidden = true;
      document.getElementById('ended').hidden = false;
      note('end', { result });
    },
  };
})();
