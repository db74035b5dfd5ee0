// The page's side of the HID back end for web_hid_queue_test: every browser
// call ends at once and well.
Module['webHid'] = {
  start() {},
  open(id, token) { Module['_vu_hid_call_done'](token, 1, 0); },
  close() {},
};
