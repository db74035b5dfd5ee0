// The receiver-connection seam on a web page: the browser's navigator.hid,
// on the page's one thread. The page's script (web_hid.js) tells this back
// end which granted devices are present and hands it their input reports;
// every call that needs the browser (open, close, sendReport) is made there
// at once. An open's promise is waited for by the calling coroutine
// (web_coroutines.h) with a bound; a report is handed over without a wait,
// and a refusal is the channel's next read's or write's failure. A read
// waits for its report, and the report that ends it goes on in the turn
// that brought it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "platform/update_lock.h"

class WebHidPlatform : public HidPlatform {
 public:
  // The one instance the page's script talks to; made once, before the page
  // is told that the program runs.
  WebHidPlatform();
  ~WebHidPlatform() override;
  // Tells the page's script that the program runs: it then reports the
  // devices already granted, and every change from then on.
  void Start();
  // The page's one lock for every tab of its origin, held only while an
  // update runs: an idle tab that has chosen the receiver keeps no other
  // tab from it. One lock whatever the key: nothing tells two receivers
  // apart across their restarts.
  UpdateLocks& TabLock() { return tab_lock_; }

  InterfaceSet OpenInterfaceSet() override;
  bool EnumInterface(InterfaceSet set, uint32_t index) override;
  bool GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail, uint32_t detail_size,
                          uint32_t* required_size) override;
  uint32_t DetailFixedSize() const override { return 8; }
  void CloseInterfaceSet(InterfaceSet set) override;

  HidHandle Open(const std::u16string& path, uint32_t access, uint32_t share,
                 uint32_t flags) override;
  bool GetAttributes(HidHandle handle, HidAttributes* attributes) override;
  void Close(HidHandle handle) override;

  bool Write(HidHandle handle, const uint8_t* report, uint32_t count) override;
  uint32_t ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                     uint32_t timeout_ms) override;
  std::string LastErrorText(HidHandle handle) override;

  // A present receiver this page may not open now: another tab or window of
  // the page's origin holds the receiver (see Busy), or the browser refused
  // to open it (no access to the device, or another program holds it).
  std::vector<std::u16string> DeniedInterfaces(uint16_t vendor_id, uint16_t product_id) override;

  NotifyHandle RegisterNotifications(DeviceEventTarget* window) override;
  void UnregisterNotifications(NotifyHandle handle) override;

  // --- from the page's script ---------------------------------------------------------
  // A granted device is present (at start, on connect, after a grant) or gone.
  // DeviceRemoved tells whether the last report written to it told it to
  // restart (into its boot loader, or out of it): its leaving is then that
  // restart, not a receiver pulled out, and the page words it so.
  void DeviceAdded(int id, uint16_t vendor_id, uint16_t product_id);
  bool DeviceRemoved(int id);
  // The end of a call posted to the browser: device.open().
  void CallDone(int token, bool ok, std::string error);
  // The browser refused a report written to device `id`: each of its open
  // channels fails from then on, its reads once the reports that came
  // before are read.
  void SendFailed(int id, std::string error);
  // Another tab of the page holds the receiver (true: this one opens
  // nothing), or has let it go (false: the program looks again).
  void Busy(bool busy);
  // The user asks to try the receivers the browser refused to open again
  // (a rule installed meanwhile, another program closed).
  void Retry();
  // An input report of device `id`, without its report ID.
  void InputReport(int id, uint8_t report_id, const uint8_t* data, size_t size);

  // How long open() may take before it counts as failed.
  static constexpr uint32_t kBrowserCallLimitMs = 5000;
  // Input reports kept per open handle while nobody reads.
  static constexpr size_t kInputQueueLimit = 64;

 private:
  struct Device {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    bool present = false;
    bool opened = false;  // device.open() succeeded and close() was not asked since
    bool restart_asked = false;
    bool denied = false;  // present, but the browser refused to open it
  };
  struct Channel {
    int device = 0;
    std::deque<std::vector<uint8_t>> input;  // report-ID byte first
    std::string last_error;
    std::string send_error;  // a report the browser refused; sticks until the close
  };
  struct Call {
    bool done = false;
    bool ok = false;
    std::string error;
  };

  // Opens the device in the browser and waits for its end, at most
  // kBrowserCallLimitMs.
  bool OpenInBrowser(int device, std::string* error);
  static std::u16string PathOf(int id);
  static int IdOf(const std::u16string& path);

  std::map<int, Device> devices_;
  std::map<HidHandle, Channel> channels_;
  HidHandle next_handle_ = 1;
  std::map<int, Call> calls_;
  int next_call_ = 1;
  std::set<DeviceEventTarget*> targets_;
  bool busy_ = false;
  std::string open_error_;  // why the last failed Open failed
  class TabLocks : public UpdateLocks {
   public:
    explicit TabLocks(WebHidPlatform& platform) : platform_(platform) {}
    UpdateLockAttempt TryLock(const std::string& key) override;
    uint32_t Holder(const std::string& key) override;

   private:
    WebHidPlatform& platform_;
  };
  TabLocks tab_lock_{*this};
  // A call posted to the browser and waited for, at most kBrowserCallLimitMs.
  bool BrowserCall(const std::function<void(int token)>& post, std::string* error);
};
