// The page's side of the HID back end for web_hid_queue_test: every browser
// call ends at once and well.
Module['webHid'] = {
  start() {},
  open(id, token) { Module['_vu_hid_call_done'](token, 1, 0); },
  close() {},
};
// A program that ends up waiting for nothing leaves node's event loop empty
// without having exited: that is a fault, not a pass.
process.on('beforeExit', () => {
  if (process.exitCode !== undefined) return;
  console.log('FAIL  the program waits for something that never comes');
  process.exit(1);
});
