// The page's side of the HID back end (platform/web/web_hid_platform.cpp):
// tells the program which granted receivers are present, hands it their
// input reports with the report ID in front, and carries out the calls it
// makes here (open, close, sendReport), answering when their promises end.
'use strict';

const VantrelWebHid = (() => {
  const kVendorId = 0x3a7c;
  const kProductIds = [0x3109, 0x3208];
  // The filters of the browser's chooser: the receiver in either mode.
  const filters = kProductIds.map((productId) => ({ vendorId: kVendorId, productId }));

  const byId = new Map();   // id -> HIDDevice
  const ids = new Map();    // HIDDevice -> id
  let nextId = 1;
  let started = false;
  let module = null;
  const listeners = [];     // (event, device, restarting) for the page: 'added', 'removed'

  // open() and close() of one device one after the other: a browser refuses
  // either while the other is still under way.
  const changes = new Map(); // HIDDevice -> the last state change asked for
  function change(device, f) {
    const run = (changes.get(device) || Promise.resolve()).then(f);
    changes.set(device, run.catch(() => {}));
    return run;
  }

  // The byte length of output report `reportId` by the device's report
  // descriptor, or -1 when the descriptor does not say. Read once per
  // device and report: it is asked for every report sent.
  const lengths = new Map(); // HIDDevice -> Map(report ID -> length)
  function outputLength(device, reportId) {
    let known = lengths.get(device);
    if (!known) lengths.set(device, known = new Map());
    let length = known.get(reportId);
    if (length === undefined) known.set(reportId, length = descriptorLength(device, reportId));
    return length;
  }
  function descriptorLength(device, reportId) {
    const find = (collections) => {
      for (const c of collections || []) {
        const r = (c.outputReports || []).find((o) => o.reportId === reportId);
        if (r) return r.items.reduce((bits, i) => bits + i.reportSize * i.reportCount, 0) / 8;
        const inner = find(c.children);
        if (inner >= 0) return inner;
      }
      return -1;
    };
    return find(device.collections);
  }

  // One tab of the page's origin at a time updates the receiver: the tab
  // whose update runs holds this lock, from the confirmation to the end (an
  // update goes through restarts during which nothing is open, and a
  // receiver has no serial number, so the lock is the receiver's whatever
  // its mode). A tab that has only chosen the receiver holds nothing. One
  // lock for the origin, not one per receiver: nothing tells two receivers
  // apart across their restarts, so a second tab waits even for another
  // receiver. While another tab holds it, a tab opens nothing and says so,
  // and looks again once the lock is free.
  const kLock = 'vantrel-update-receiver';
  const locking = 'locks' in navigator;
  let release = null;       // ends the hold of this tab's update
  let lockWaiting = false;
  // Whether another tab's update holds the lock now.
  function othersHold() {
    if (!locking || release) return Promise.resolve(false);
    return navigator.locks.query()
      .then((state) => state.held.some((l) => l.name === kLock), () => false);
  }
  let isBusy = false;
  function busy() {
    isBusy = true;
    module._vu_hid_busy(1);
    listeners.forEach((f) => f('busy'));
    if (lockWaiting) return;
    lockWaiting = true;
    // Granted once the other tab lets go, and let go at once: this tab
    // looks again once it is free, not while this request holds it.
    navigator.locks.request(kLock, () => {}).then(() => {
      lockWaiting = false;
      isBusy = false;
      listeners.forEach((f) => f('free'));
      module._vu_hid_busy(0);
    });
  }

  // The reports handed to the browser and not yet answered, per device, and
  // what waits for them all to be (a close), for kSendsWaitMs at most: a
  // browser that never answers one does not keep the device open for good.
  const kSendsWaitMs = 5000;
  const sending = new Map(); // HIDDevice -> { count, closes, settled, refused }
  const buffers = new Map(); // report length -> the buffer handed to sendReport
  function settled(device) {
    const s = sending.get(device);
    if (!s || --s.count > 0) return;
    if (!ids.has(device)) sending.delete(device);  // it left meanwhile
    s.closes.splice(0).forEach((f) => f());
  }
  function afterSends(device) {
    const s = sending.get(device);
    if (!s || s.count === 0) return Promise.resolve();
    return new Promise((resolve) => {
      s.closes.push(resolve);
      setTimeout(resolve, kSendsWaitMs);
    });
  }
  // The browser's words as UTF-8 in the program's memory, which frees them
  // (0 when there are none).
  function utf8(message) {
    if (!message) return 0;
    const n = module.lengthBytesUTF8(message) + 1;
    const text = module._malloc(n);
    module.stringToUTF8(message, text, n);
    return text;
  }
  function failed(id, message) { module._vu_hid_send_failed(id, utf8(message)); }

  const isReceiver = (d) => d.vendorId === kVendorId && kProductIds.includes(d.productId);

  function onInput(event) {
    const id = ids.get(event.device);
    if (id === undefined || !started) return;
    const view = event.data;
    const size = view.byteLength;
    const at = module._malloc(size || 1);
    // Byte by byte: a view over the report would be one more object a block.
    const heap = module.HEAPU8;
    for (let i = 0; i < size; i++) heap[at + i] = view.getUint8(i);
    module._vu_hid_input(id, event.reportId, at, size);
  }

  function idOf(device) {
    let id = ids.get(device);
    if (id === undefined) {
      id = nextId++;
      ids.set(device, id);
      byId.set(id, device);
      device.addEventListener('inputreport', onInput);
    }
    return id;
  }

  function add(device) {
    if (!isReceiver(device)) return;
    const id = idOf(device);
    if (started) module._vu_hid_added(id, device.vendorId, device.productId);
    listeners.forEach((f) => f('added', device));
  }

  function remove(device) {
    const id = ids.get(device);
    if (id === undefined) return;
    // Told to restart just before (into its boot loader or out of it), or
    // pulled out: the program knows which.
    const restarting = started && module._vu_hid_removed(id) === 1;
    // A device that comes back is a new one to the program.
    ids.delete(device);
    byId.delete(id);
    changes.delete(device);
    lengths.delete(device);
    if (!(sending.get(device)?.count > 0)) sending.delete(device);
    device.removeEventListener('inputreport', onInput);
    listeners.forEach((f) => f('removed', device, restarting));
  }

  function done(token, ok, message) { module._vu_hid_call_done(token, ok ? 1 : 0, utf8(message)); }

  return {
    filters,
    isReceiver,
    // The page's module, before the program starts.
    attach(m) {
      module = m;
      navigator.hid.addEventListener('connect', (e) => add(e.device));
      navigator.hid.addEventListener('disconnect', (e) => remove(e.device));
    },
    onChange(f) { listeners.push(f); },
    // The browser's chooser is open: the program's time-outs wait meanwhile.
    choosing(open) { if (module) module._vu_hid_chooser(open ? 1 : 0); },
    // Devices the user granted just now.
    granted(devices) { devices.forEach(add); },
    present() { return [...ids.keys()]; },
    // Another tab of the page holds the receiver.
    isBusy() { return isBusy; },
    // The user asks to open the refused receivers again.
    retry() { if (module) module._vu_hid_retry(); },

    // --- called by the program -----------------------------------------------
    start() {
      started = true;
      for (const [device, id] of ids) module._vu_hid_added(id, device.vendorId, device.productId);
      navigator.hid.getDevices().then((list) => list.forEach(add), () => {});
    },
    open(id, token) {
      const device = byId.get(id);
      if (!device) { done(token, false, 'No such device'); return; }
      othersHold().then((held) => {
        if (held) {
          done(token, false, 'in use by another tab of this page');
          busy();
          return;
        }
        // A refusal is the page's to explain: no access to the device (on
        // Linux, no rule for it) or another program holding it.
        change(device, () => (device.opened ? undefined : device.open()))
          .then(() => {
            done(token, true);
            listeners.forEach((f) => f('opened', device));
          }, (e) => {
            done(token, false, e.message);
            listeners.forEach((f) => f('denied', device, false, e.name));
          });
      });
    },
    // An update begins: this tab takes the lock, unless another tab holds it.
    lock(token) {
      if (!locking || release) { done(token, true); return; }
      navigator.locks.request(kLock, { ifAvailable: true }, (lock) => {
        if (!lock) { done(token, false, 'in use by another tab of this page'); return undefined; }
        const held = new Promise((resolve) => { release = resolve; });
        done(token, true);
        return held;
      }).catch((e) => done(token, false, e.message));
    },
    // The update has ended: the lock is free for the other tabs.
    unlock() {
      if (release) release();
      release = null;
    },
    close(id) {
      const device = byId.get(id);
      // After the reports handed over: a browser fails those still on their
      // way when the device closes.
      if (device) {
        change(device, () => afterSends(device).then(() => (device.opened ? device.close() : undefined)))
          .catch(() => {});
      }
    },
    // Hands the report to the browser and says whether it took it; a
    // refusal that comes later is told to the program as the device's.
    send(id, reportId, at, size) {
      const device = byId.get(id);
      if (!device) return false;
      // Exactly as long as the device's report descriptor says: a browser
      // refuses a longer report and a device may refuse a shorter one, so a
      // shorter one is padded with zeros. The browser copies the bytes as
      // it takes them, so one buffer per length serves every report.
      const length = outputLength(device, reportId);
      if (length >= 0 && size > length) {
        failed(id, `the report is longer than the receiver takes (${size} bytes, ${length} at most)`);
        return false;
      }
      const n = length >= 0 ? length : size;
      let data = buffers.get(n);
      if (!data) buffers.set(n, data = new Uint8Array(n));
      const heap = module.HEAPU8;
      for (let i = 0; i < n; i++) data[i] = i < size ? heap[at + i] : 0;
      let sent;
      try {
        sent = device.sendReport(reportId, data);
      } catch (e) {
        failed(id, e.message);
        return false;
      }
      let s = sending.get(device);
      if (!s) {
        // Its answers' handlers made once, not once a report.
        s = { count: 0, closes: [], settled: () => settled(device),
          refused: (e) => { settled(device); failed(id, device.opened ? e.message : 'No such device'); } };
        sending.set(device, s);
      }
      s.count++;
      sent.then(s.settled, s.refused);
      return true;
    },
  };
})();
