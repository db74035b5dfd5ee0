// The receiver model (receiver-sim.js, the project's model in WebAssembly)
// behind the shape of navigator.hid, with the rules a browser keeps: the
// chooser opens only during a click (user activation), a device is the
// page's only once granted and only while it stays connected (the receiver
// has no serial number, so a restart makes it a new device, with the other
// product ID in the other mode), sendReport refuses views on shared memory
// and reports of another length than the report descriptor gives. Used by
// the page's demo (?sim) and, with a record of every report and event, by
// the tests.
//
// The model runs on the page's one thread, as the page does: what falls due
// in it (a reply at the start of the next 1 ms frame, a coming back) is run
// from here, by a timer for what is far and by a chain of zero-delay
// messages for the last 2 ms (a browser's timers are neither finer than a
// millisecond nor on time), so a reply comes in the frame it is due.
'use strict';

// var: the tests install it before the page's own copy of this script runs.
var VantrelSimHid = window.VantrelSimHid || (() => {
  const kVendorId = 0x3a7c;
  const kAppProductId = 0x3109;
  const kBootProductId = 0x3208;
  const kChooserWaitMs = 10000;
  // The receiver's report descriptors as WebHID shows them: one collection,
  // in application mode input report 2 (64 bytes) and output report 0x81
  // (63 bytes), in boot mode both unnumbered (64 bytes).
  const reportInfo = (reportId, bytes) => ({ reportId,
    items: [{ reportSize: 8, reportCount: bytes, logicalMinimum: 0, logicalMaximum: 255 }] });
  const collections = (productId) => [{ usagePage: 0xff00, usage: 1, type: 1, children: [],
    inputReports: [reportInfo(productId === kAppProductId ? 2 : 0, 64)],
    outputReports: [reportInfo(productId === kAppProductId ? 0x81 : 0, productId === kAppProductId ? 63 : 64)],
    featureReports: [] }];
  const kSpinMs = 2;

  function install(options = {}) {
    const record = options.record || (() => {});
    const base = options.base || new URL('.', document.currentScript ? document.currentScript.src
      : location.href).href;
    const hid = new EventTarget();
    let sim = null;            // the model's module once loaded
    let current = null;        // the device on the bus, if any
    const granted = new Set();
    const joined = [];         // choosers waiting for a receiver to appear
    // Every report taken, report-ID byte first, end to end in one buffer: an
    // object kept per report would weigh on the page's collector during a
    // long update.
    let taken = new Uint8Array(1 << 16);
    let takenBytes = 0;
    const takenEnds = [];
    function keep(reportId, bytes) {
      const end = takenBytes + 1 + bytes.length;
      if (end > taken.length) {
        const grown = new Uint8Array(Math.max(end, 2 * taken.length));
        grown.set(taken.subarray(0, takenBytes));
        taken = grown;
      }
      taken[takenBytes] = reportId;
      taken.set(bytes, takenBytes + 1);
      takenBytes = end;
      takenEnds.push(end);
    }
    // How the chooser answers: 'accept' picks the receiver, 'dismiss' closes it.
    hid.chooser = options.chooser || 'accept';
    // Whether the browser may open the receiver: false refuses open() as a
    // browser does on Linux for a device node without access for the user.
    hid.openable = true;

    class SimHidDevice extends EventTarget {
      constructor(productId) {
        super();
        this.vendorId = kVendorId;
        this.productId = productId;
        this.productName = productId === kAppProductId ? 'Game controller receiver'
          : 'Game controller receiver (boot loader)';
        this.collections = collections(productId);
        this.opened = false;
        this.changing = false;
        this.connected = true;
        this.oninputreport = null;
      }
      // Opening and closing take a moment, and a browser refuses either
      // while the other is under way.
      async stateChange(kind, opened) {
        if (this.changing) {
          record('hid', 'refused-busy', { product: this.productId, kind });
          throw new DOMException('An operation that changes the device state is in progress.',
            'InvalidStateError');
        }
        this.changing = true;
        await new Promise((done) => setTimeout(done, 1));
        this.changing = false;
        this.opened = opened && this.connected;
        record('hid', kind, { product: this.productId });
      }
      async open() {
        if (!this.connected) throw new DOMException('Failed to open the device.', 'NotAllowedError');
        if (this.opened) throw new DOMException('The device is already open.', 'InvalidStateError');
        if (!hid.openable) {
          record('hid', 'open-denied', { product: this.productId });
          throw new DOMException('Failed to open the device.', 'NotAllowedError');
        }
        await this.stateChange('open', true);
      }
      async close() {
        await this.stateChange('close', false);
      }
      async forget() { granted.delete(this); }
      sendReport(reportId, data) {
        const buffer = ArrayBuffer.isView(data) ? data.buffer : data;
        if (typeof SharedArrayBuffer !== 'undefined' && buffer instanceof SharedArrayBuffer) {
          record('hid', 'refused-shared', { reportId });
          throw new TypeError('The provided ArrayBufferView value must not be shared.');
        }
        if (!this.opened || !this.connected || this !== current) {
          record('hid', 'refused-closed', { reportId });
          return Promise.reject(new DOMException('Failed to write the report.', 'NotAllowedError'));
        }
        const bytes = ArrayBuffer.isView(data)
          ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : new Uint8Array(data);
        // Exactly the descriptor's length: a browser refuses a longer report,
        // and a device may refuse a shorter one.
        const declared = this.collections[0].outputReports.find((r) => r.reportId === reportId);
        const length = declared ? declared.items.reduce((n, i) => n + i.reportSize * i.reportCount, 0) / 8 : -1;
        if (bytes.length !== length) {
          record('hid', 'refused-length', { reportId, size: bytes.length, expected: length });
          return Promise.reject(new DOMException('Failed to write the report.', 'NotAllowedError'));
        }
        // The command code: the payload's type byte, then the code (LE).
        record('wire', 'out', { reportId, size: bytes.length, code: bytes[1] | (bytes[2] << 8),
          product: this.productId });
        keep(reportId, bytes);
        const at = sim._malloc(bytes.length + 1);
        sim.HEAPU8[at] = reportId;
        sim.HEAPU8.set(bytes, at + 1);
        const accepted = sim._sim_output(at, bytes.length + 1);
        sim._free(at);
        due();
        if (!accepted) {
          return Promise.reject(new DOMException('Failed to write the report.', 'NotAllowedError'));
        }
        return Promise.resolve();
      }
      async sendFeatureReport() { throw new DOMException('Not supported.', 'NotAllowedError'); }
      async receiveFeatureReport() { throw new DOMException('Not supported.', 'NotAllowedError'); }
    }

    const host = {
      input(at, size) {
        const report = sim.HEAPU8.slice(at, at + size);
        const device = current;
        if (!device || !device.opened) return;
        record('wire', 'in', { reportId: report[0], size: report.length - 1 });
        const data = new DataView(report.buffer, 1);
        // Delivered as a browser does: later, but a report that came while
        // the device was open is delivered even if the device leaves
        // meanwhile (a receiver answers its restart command, then leaves),
        // and before the disconnect.
        queueMicrotask(() => {
          const event = new Event('inputreport');
          Object.assign(event, { device, reportId: report[0], data });
          device.dispatchEvent(event);
          if (device.oninputreport) device.oninputreport(event);
        });
      },
      leave() {
        const device = current;
        current = null;
        if (!device) return;
        device.connected = false;
        device.opened = false;
        const known = granted.delete(device);
        record('hid', 'leave', { product: device.productId, granted: known });
        if (known) {
          // After the reports that came before it.
          queueMicrotask(() => {
            const event = new Event('disconnect');
            event.device = device;
            hid.dispatchEvent(event);
          });
        }
      },
      join(boot) {
        current = new SimHidDevice(boot ? kBootProductId : kAppProductId);
        // Granted already, as in a second tab of an origin the user granted
        // the receiver to (the tests).
        if (options.granted) granted.add(current);
        // Not granted: the page must ask for it again.
        record('hid', 'join', { product: current.productId });
        joined.splice(0).forEach((f) => f());
      },
    };

    // What falls due in the model runs from here (see the top).
    let timer = null;
    let spinning = false;
    const spin = new MessageChannel();
    spin.port1.onmessage = () => { spinning = false; run(); };
    function run() {
      if (!sim) return;
      sim._sim_run_due();
      due();
    }
    function due() {
      const left = sim._sim_next_due();
      if (left < 0) return;
      if (left <= kSpinMs) {
        if (!spinning) { spinning = true; spin.port2.postMessage(0); }
        return;
      }
      clearTimeout(timer);
      timer = setTimeout(run, left - kSpinMs);
    }

    // Loaded on first use: installed before the page's scripts, there is
    // no document yet to put the script into.
    let loading = null;
    const load = () => loading || (loading = new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = `${base}receiver-sim.js`;
      script.onload = () => {
        createReceiverSim({ simHost: host, locateFile: (f) => base + f }).then((m) => {
          sim = m;
          const s = options.receiver || {};
          sim._sim_start(s.productCode ?? 0x600a, s.version ?? 0xd2, s.nextVersion ?? 0xd7,
            s.boot ? 1 : 0, options.paced ? 1 : 0);
          for (const f of s.faults || []) {
            sim._sim_add_fault(f.action, f.code ?? -1, f.fromNth ?? 1, f.times ?? 0,
              f.delayMs ?? 0, f.value ?? 0);
          }
          sim._sim_plug_in();
          due();
          resolve();
        }, reject);
      };
      script.onerror = () => reject(new Error('receiver-sim.js did not load'));
      (document.head || document.documentElement).append(script);
    }));
    const ready = { then: (ok, fail) => load().then(ok, (e) => {
      record('hid', 'sim-failed', { message: String(e) });
      return fail ? fail(e) : Promise.reject(e);
    }) };

    hid.getDevices = async () => {
      await ready;
      return [...granted].filter((d) => d.connected);
    };
    hid.requestDevice = async (request) => {
      // The chooser is the browser's: it opens only while the page handles a click.
      if (!navigator.userActivation || !navigator.userActivation.isActive) {
        record('hid', 'refused-no-click', {});
        throw new DOMException('Must be handling a user gesture to show a permission request.',
          'SecurityError');
      }
      await ready;
      const filters = (request && request.filters) || [];
      const matches = (d) => d && filters.some((f) => (f.vendorId === undefined
        || f.vendorId === d.vendorId) && (f.productId === undefined
        || f.productId === d.productId));
      // The browser's chooser stays open and lists the receiver when it
      // appears; the user picks it then, or gives up after a while.
      if (hid.chooser !== 'dismiss' && !matches(current)) {
        await new Promise((done) => {
          const timer = setTimeout(done, kChooserWaitMs);
          joined.push(() => { if (matches(current)) { clearTimeout(timer); done(); } });
        });
      }
      const device = current;
      if (hid.chooser === 'dismiss' || !matches(device)) {
        record('hid', 'chooser', { chosen: null, dismissed: hid.chooser === 'dismiss' });
        return [];
      }
      granted.add(device);
      record('hid', 'chooser', { chosen: device.productId });
      return [device];
    };
    // For the tests: the model's side.
    hid.sim = {
      ready,
      // The reports taken so far, each as an array of bytes, ID first.
      sent: () => takenEnds.map((end, i) => Array.from(taken.subarray(i > 0 ? takenEnds[i - 1] : 0, end))),
      zone() {
        const n = sim._sim_zone_size();
        const at = sim._malloc(n);
        sim._sim_zone_copy(at);
        const zone = sim.HEAPU8.slice(at, at + n);
        sim._free(at);
        return zone;
      },
      zoneAddress: () => sim._sim_zone_address(),
      version: () => sim._sim_version(),
      erases: () => sim._sim_erases(),
      unplug: () => { sim._sim_unplug(); due(); },
      plugIn: () => { sim._sim_plug_in(); due(); },
    };
    Object.defineProperty(Navigator.prototype, 'hid', { configurable: true, get: () => hid });
    return hid;
  }

  return { install };
})();
