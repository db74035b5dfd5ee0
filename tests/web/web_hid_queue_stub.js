// The page's side of the HID back end for web_hid_queue_test: every browser
// call ends at once and well, but a report as Module.sendMode says: 'take'
// (the default), 'refuse' (at once) or 'refuse-later' (the browser takes it,
// then its promise fails 10 ms later).
Module['webHid'] = {
  start() {},
  open(id, token) { Module['_vu_hid_call_done'](token, 1, 0); },
  close() {},
  send(id) {
    const mode = Module['sendMode'] || 'take';
    if (mode === 'refuse') {
      Module['_vu_hid_send_failed'](id, 0);
      return false;
    }
    if (mode === 'refuse-later') setTimeout(() => Module['_vu_hid_send_failed'](id, 0), 10);
    return true;
  },
};
// A program that ends up waiting for nothing leaves node's event loop empty
// without having exited: that is a fault, not a pass.
// (The runtime sets process.exitCode as main first gives the thread back, so
// the program says when it ends.)
process.on('beforeExit', () => {
  if (Module['vuEnded']) return;
  console.log('FAIL  the program waits for something that never comes');
  process.exit(1);
});
