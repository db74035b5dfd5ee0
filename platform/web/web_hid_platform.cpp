#include "platform/web/web_hid_platform.h"

#include <emscripten/emscripten.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "diag/trace.h"
#include "platform/web/web_coroutines.h"
#include "wire/receiver_wire.h"

namespace {

WebHidPlatform* g_platform = nullptr;

// Called once a block: a function of its own, not EM_ASM, whose arguments
// the runtime would gather into a fresh array each call.
EM_JS(int, vu_browser_send, (int device, int report_id, const uint8_t* data, int size), {
  return Module.webHid.send(device, report_id, data, size) ? 1 : 0;
});

// A snapshot: the IDs of the devices present when it was taken.
struct Snapshot {
  std::vector<int> ids;
};

}  // namespace

WebHidPlatform::WebHidPlatform() { g_platform = this; }

// The page's script only ever calls through g_platform.
WebHidPlatform::~WebHidPlatform() { g_platform = nullptr; }

void WebHidPlatform::Start() { EM_ASM({ Module.webHid.start(); }); }

std::u16string WebHidPlatform::PathOf(int id) {
  std::u16string path = u"webhid:";
  for (char c : std::to_string(id)) path += static_cast<char16_t>(c);
  return path;
}

int WebHidPlatform::IdOf(const std::u16string& path) {
  const std::u16string prefix = u"webhid:";
  if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) return -1;
  int id = 0;
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    if (path[i] < u'0' || path[i] > u'9' || id > 100000000) return -1;
    id = id * 10 + (path[i] - u'0');
  }
  return id;
}

InterfaceSet WebHidPlatform::OpenInterfaceSet() {
  auto snapshot = std::make_unique<Snapshot>();
  for (const auto& [id, device] : devices_) {
    if (device.present) snapshot->ids.push_back(id);
  }
  return snapshot.release();
}

bool WebHidPlatform::EnumInterface(InterfaceSet set, uint32_t index) {
  return set != nullptr && index < static_cast<Snapshot*>(set)->ids.size();
}

bool WebHidPlatform::GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail,
                                        uint32_t detail_size, uint32_t* required_size) {
  if (!EnumInterface(set, index)) return false;
  const std::u16string path = PathOf(static_cast<Snapshot*>(set)->ids[index]);
  const uint32_t needed = kDetailPathOffset + static_cast<uint32_t>(path.size() + 1) * 2;
  if (required_size != nullptr) *required_size = needed;
  if (detail == nullptr || detail_size < needed) return false;
  auto* bytes = static_cast<uint8_t*>(detail);
  const uint32_t fixed = DetailFixedSize();
  std::memcpy(bytes, &fixed, 4);
  std::memcpy(bytes + kDetailPathOffset, path.c_str(), (path.size() + 1) * 2);
  return true;
}

void WebHidPlatform::CloseInterfaceSet(InterfaceSet set) { delete static_cast<Snapshot*>(set); }

HidHandle WebHidPlatform::Open(const std::u16string& path, uint32_t, uint32_t, uint32_t) {
  const int id = IdOf(path);
  const auto failed = [&](const std::string& why) {
    open_error_ = "cannot open " + Utf16ToUtf8(path) + ": " + why;
    return kInvalidHidHandle;
  };
  bool need_open = false;
  {
    auto it = devices_.find(id);
    if (busy_) return failed("another tab of this page holds it");
    if (it == devices_.end() || !it->second.present) return failed("the device has gone");
    need_open = !it->second.opened;
  }
  if (need_open) {
    std::string error;
    if (!OpenInBrowser(id, &error)) {
      auto refused = devices_.find(id);
      if (refused != devices_.end() && refused->second.present) refused->second.denied = true;
      return failed(error.empty() ? std::string("the browser refused to open it") : error);
    }
  }
  auto it = devices_.find(id);
  if (it == devices_.end() || !it->second.present) return failed("the device has gone");
  it->second.opened = true;
  const HidHandle handle = next_handle_++;
  channels_[handle].device = id;
  return handle;
}

bool WebHidPlatform::GetAttributes(HidHandle handle, HidAttributes* attributes) {
  auto channel = channels_.find(handle);
  if (channel == channels_.end() || attributes == nullptr) return false;
  const Device& device = devices_[channel->second.device];
  attributes->vendor_id = device.vendor_id;
  attributes->product_id = device.product_id;
  attributes->version_number = 0;
  return true;
}

void WebHidPlatform::Close(HidHandle handle) {
  int id = -1;
  {
    auto channel = channels_.find(handle);
    if (channel == channels_.end()) return;
    id = channel->second.device;
    channels_.erase(channel);
    for (const auto& [other, open] : channels_) {
      if (open.device == id) return;  // another channel still uses the device
    }
    auto device = devices_.find(id);
    if (device == devices_.end() || !device->second.opened) return;
    device->second.opened = false;
  }
  // Nobody waits for a close: the device is free for the next open either way.
  EM_ASM({ Module.webHid.close($0); }, id);
}

bool WebHidPlatform::OpenInBrowser(int device, std::string* error) {
  return BrowserCall([device](int token) { EM_ASM({ Module.webHid.open($0, $1); }, device, token); },
                     error);
}

bool WebHidPlatform::BrowserCall(const std::function<void(int token)>& post, std::string* error) {
  const int token = next_call_++;
  calls_[token] = Call{};
  post(token);
  const bool ended = WaitFor([this, token] { return calls_[token].done; },
                             MonotonicMs() + kBrowserCallLimitMs);
  const Call call = calls_[token];
  calls_.erase(token);
  if (!ended) {
    *error = "the browser did not answer";
    return false;
  }
  *error = call.error;
  return call.ok;
}

bool WebHidPlatform::Write(HidHandle handle, const uint8_t* report, uint32_t count) {
  auto channel = channels_.find(handle);
  if (channel == channels_.end() || count == 0) return false;
  const int id = channel->second.device;
  if (!devices_[id].present) {
    channel->second.last_error = "No such device";
    return false;
  }
  if (!channel->second.send_error.empty()) {
    channel->second.last_error = channel->second.send_error;
    return false;
  }
  // A command report: report-ID byte, then the payload with its header.
  // Known before the write, since a receiver may leave before the browser
  // says the report went out.
  if (count >= 1 + kCommandDataOffset) {
    const uint16_t cmd = CommandHeader::Load(report + 1 + kCommandHeaderOffset).cmd;
    devices_[id].restart_asked = cmd == CMD_ENTER_BOOT || cmd == CMD_RESET;
  }
  // Handed to the browser, which copies it at once; its promise is not
  // waited for: a refusal comes back as this channel's failure (SendFailed),
  // the next read's or write's, as a system's buffered write reports it. A
  // wait here would give the thread back to the browser once more per block.
  const bool handed =
      vu_browser_send(id, report[0], report + 1, static_cast<int>(count - 1)) != 0;
  channel = channels_.find(handle);
  if (channel == channels_.end()) return false;
  if (!handed) {
    channel->second.last_error =
        channel->second.send_error.empty() ? "No such device" : channel->second.send_error;
    return false;
  }
  channel->second.last_error.clear();
  return true;
}

uint32_t WebHidPlatform::ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                                   uint32_t timeout_ms) {
  if (channels_.find(handle) == channels_.end()) return kReadWaitFailed;
  // A device that has gone delivers nothing; the wait is still served whole,
  // as the seam promises.
  WaitFor(
      [&] {
        auto channel = channels_.find(handle);
        return channel == channels_.end() || !channel->second.input.empty() ||
               !channel->second.send_error.empty();
      },
      MonotonicMs() + timeout_ms);
  auto channel = channels_.find(handle);
  if (channel == channels_.end()) return kReadWaitFailed;
  if (channel->second.input.empty()) {
    // The browser refused a report written before: nothing answers it.
    if (!channel->second.send_error.empty()) {
      channel->second.last_error = channel->second.send_error;
      return kReadWaitFailed;
    }
    if (!devices_[channel->second.device].present) channel->second.last_error = "No such device";
    return kReadTimeout;
  }
  const std::vector<uint8_t> input = std::move(channel->second.input.front());
  channel->second.input.pop_front();
  const size_t n = input.size() < capacity ? input.size() : capacity;
  std::memcpy(report, input.data(), n);
  if (n < capacity) std::memset(report + n, 0, capacity - n);
  channel->second.last_error.clear();
  return kReadOk;
}

std::string WebHidPlatform::LastErrorText(HidHandle handle) {
  if (handle == kInvalidHidHandle) return open_error_;
  auto channel = channels_.find(handle);
  return channel == channels_.end() ? std::string() : channel->second.last_error;
}

std::vector<std::u16string> WebHidPlatform::DeniedInterfaces(uint16_t vendor_id,
                                                             uint16_t product_id) {
  std::vector<std::u16string> paths;
  for (const auto& [id, device] : devices_) {
    if (device.present && (busy_ || device.denied) && device.vendor_id == vendor_id && device.product_id == product_id) {
      paths.push_back(PathOf(id));
    }
  }
  return paths;
}

void WebHidPlatform::Busy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  // Free again: the program looks for the receiver as on an arrival.
  if (!busy) {
    for (DeviceEventTarget* target : targets_) target->PostDeviceChange(kDeviceArrival, 0);
  }
}

UpdateLockAttempt WebHidPlatform::TabLocks::TryLock(const std::string&) {
  UpdateLockAttempt attempt;
  std::string error;
  if (!platform_.BrowserCall([](int token) { EM_ASM({ Module.webHid.lock($0); }, token); },
                             &error)) {
    return attempt;  // another tab runs an update
  }
  static char held;
  attempt.hold = std::shared_ptr<void>(&held, [](void*) { EM_ASM({ Module.webHid.unlock(); }); });
  return attempt;
}

// The browser names no holder.
uint32_t WebHidPlatform::TabLocks::Holder(const std::string&) { return 0; }

void WebHidPlatform::Retry() {
  for (auto& [id, device] : devices_) device.denied = false;
  for (DeviceEventTarget* target : targets_) target->PostDeviceChange(kDeviceArrival, 0);
}

NotifyHandle WebHidPlatform::RegisterNotifications(DeviceEventTarget* window) {
  if (window == nullptr) return nullptr;
  targets_.insert(window);
  return window;
}

void WebHidPlatform::UnregisterNotifications(NotifyHandle handle) {
  targets_.erase(static_cast<DeviceEventTarget*>(handle));
}

void WebHidPlatform::DeviceAdded(int id, uint16_t vendor_id, uint16_t product_id) {
  Device& device = devices_[id];
  if (device.present) return;
  device = Device{vendor_id, product_id, true, false};
  for (DeviceEventTarget* target : targets_) target->PostDeviceChange(kDeviceArrival, 0);
}

bool WebHidPlatform::DeviceRemoved(int id) {
  auto device = devices_.find(id);
  if (device == devices_.end() || !device->second.present) return false;
  device->second.present = false;
  device->second.opened = false;
  // Reports that came before the removal stay to be read, as on the other
  // systems: a receiver answers its restart command and leaves at once, and
  // the session that reads that answer must not wait out its time-out.
  WakeCoroutines();
  for (DeviceEventTarget* target : targets_) target->PostDeviceChange(kDeviceRemoveComplete, 0);
  return device->second.restart_asked;
}

void WebHidPlatform::CallDone(int token, bool ok, std::string error) {
  auto call = calls_.find(token);
  if (call == calls_.end()) return;  // it gave up waiting
  call->second.done = true;
  call->second.ok = ok;
  call->second.error = std::move(error);
  WakeCoroutines();
}

void WebHidPlatform::SendFailed(int id, std::string error) {
  if (error.empty()) error = "the browser refused the report";
  bool failed = false;
  for (auto& [handle, channel] : channels_) {
    if (channel.device != id || !channel.send_error.empty()) continue;
    channel.send_error = error;
    failed = true;
  }
  if (failed) WakeCoroutines();
}

void WebHidPlatform::InputReport(int id, uint8_t report_id, const uint8_t* data, size_t size) {
  std::vector<uint8_t> report;
  report.reserve(size + 1);
  report.push_back(report_id);
  report.insert(report.end(), data, data + size);
  bool queued = false;
  for (auto& [handle, channel] : channels_) {
    if (channel.device != id) continue;
    // Bounded as the systems bound theirs (a ring of input buffers): a
    // receiver that streams while nobody reads drops its oldest reports.
    if (channel.input.size() >= kInputQueueLimit) channel.input.pop_front();
    channel.input.push_back(report);
    queued = true;
  }
  if (queued) WakeCoroutines();
}

// The page's script calls these.
extern "C" {

EMSCRIPTEN_KEEPALIVE void vu_hid_added(int id, int vendor_id, int product_id) {
  if (WebHidPlatform* p = g_platform) {
    p->DeviceAdded(id, static_cast<uint16_t>(vendor_id), static_cast<uint16_t>(product_id));
  }
}

// 1 when the device was told to restart before it left.
EMSCRIPTEN_KEEPALIVE int vu_hid_removed(int id) {
  WebHidPlatform* p = g_platform;
  return p != nullptr && p->DeviceRemoved(id) ? 1 : 0;
}

// `error` is UTF-8 made by the script (null when none); freed here.
EMSCRIPTEN_KEEPALIVE void vu_hid_call_done(int token, int ok, char* error) {
  if (WebHidPlatform* p = g_platform) {
    p->CallDone(token, ok != 0, error != nullptr ? std::string(error) : std::string());
  }
  std::free(error);
}

// The browser's chooser opened (1) or closed (0): the program's time-outs
// wait meanwhile.
EMSCRIPTEN_KEEPALIVE void vu_hid_chooser(int open) { PauseTimeouts(open != 0); }

EMSCRIPTEN_KEEPALIVE void vu_hid_busy(int busy) {
  if (WebHidPlatform* p = g_platform) p->Busy(busy != 0);
}

EMSCRIPTEN_KEEPALIVE void vu_hid_retry() {
  if (WebHidPlatform* p = g_platform) p->Retry();
}

// The browser refused a report sent to device `id`; `error` as above.
EMSCRIPTEN_KEEPALIVE void vu_hid_send_failed(int id, char* error) {
  if (WebHidPlatform* p = g_platform) {
    p->SendFailed(id, error != nullptr ? std::string(error) : std::string());
  }
  std::free(error);
}

// `data` was allocated by the script; freed here.
EMSCRIPTEN_KEEPALIVE void vu_hid_input(int id, int report_id, uint8_t* data, int size) {
  if (WebHidPlatform* p = g_platform) {
    p->InputReport(id, static_cast<uint8_t>(report_id), data,
                   size > 0 ? static_cast<size_t>(size) : 0);
  }
  std::free(data);
}

}  // extern "C"
