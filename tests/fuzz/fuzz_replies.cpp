// Reply handling: every transaction reads its replies from input reports
// made of the fuzzer's bytes (65 bytes each, report-ID byte first), over a
// platform that answers at once and runs out of reports as a silent
// receiver does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hid/hid.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

namespace {

// Discovery calls report nothing found; the parts that matter are Open, Write and ReadInput. The
// fuzzer's bytes are borrowed, not copied, so they must outlive the object.
class ScriptedPlatform : public HidPlatform {
 public:
  ScriptedPlatform(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  InterfaceSet OpenInterfaceSet() override { return nullptr; }
  bool EnumInterface(InterfaceSet, uint32_t) override { return false; }
  bool GetInterfaceDetail(InterfaceSet, uint32_t, void*, uint32_t, uint32_t*) override {
    return false;
  }
  uint32_t DetailFixedSize() const override { return 8; }
  void CloseInterfaceSet(InterfaceSet) override {}
  // Both channels get the same handle, which works because no method here looks at the handle it
  // is given.
  HidHandle Open(const std::u16string&, uint32_t, uint32_t, uint32_t) override { return 1; }
  bool GetAttributes(HidHandle, HidAttributes*) override { return false; }
  void Close(HidHandle) override {}
  bool Write(HidHandle, const uint8_t*, uint32_t) override { return true; }
  uint32_t ReadInput(HidHandle, uint8_t* report, uint32_t capacity, uint32_t) override {
    // Once the bytes are used up, each further read times out without touching the report or
    // waiting.
    if (at_ >= size_) return kReadTimeout;
    // 140 input bytes give reports of 65, 65 and 10 bytes; the memset zeroes the rest of the last
    // one.
    const size_t n = std::min<size_t>({65, capacity, size_ - at_});
    std::memset(report, 0, capacity);
    std::memcpy(report, data_ + at_, n);
    at_ += n;
    return kReadOk;
  }
  NotifyHandle RegisterNotifications(DeviceEventTarget*) override { return nullptr; }
  void UnregisterNotifications(NotifyHandle) override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedPlatform platform(data, size);
  CHid hid(platform);
  // Enumeration finds nothing here, so the path is set by hand before the channels are opened.
  hid.SetDevicePath(u"/dev/hidraw0");
  if (!hid.OpenChannels()) return 0;
  uint8_t out[64];
  uint8_t crc_list[20] = {};
  uint8_t block[46] = {};
  // All transactions draw on one stream: a reply read by one call is gone for the next, so the
  // order of calls decides which bytes each one parses.
  AppGetPID(hid, out, 8);
  AppGetPID(hid, out, 100);
  BootGetPID(hid, out, 2);
  BootTransact(hid, static_cast<uint8_t>(CMD_GET_ZONE_INFO), nullptr, 0, 0, 0, out, 16, 0);
  BootErase(hid, 0, 0x1400, 0);
  BootWriteFlash(hid, block, 0, 46, 0x1400);
  BootTransact(hid, static_cast<uint8_t>(CMD_WRITE_FINISH), nullptr, 0, 0, 0, nullptr, 0, 0);
  BootTransact(hid, static_cast<uint8_t>(CMD_CHECK_CRC), crc_list, 20, 0, 20, out, 2, 0);
  BootReset(hid);
  return 0;
}
