#include "app/receivers.h"

#include "diag/trace.h"
#include "hid/hid.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

bool ReceiverEntry::boot_mode() const { return product_id == kBootModeProductId; }

std::vector<ReceiverEntry> FindReceivers(HidPlatform& platform, const PortOfPath& port_of) {
  std::vector<ReceiverEntry> found;
  InterfaceSet set = platform.OpenInterfaceSet();
  if (set == nullptr) return found;
  for (uint32_t index = 0; platform.EnumInterface(set, index); ++index) {
    const std::u16string path = InterfacePathAt(platform, set, index);
    if (path.empty()) continue;
    const HidHandle h = platform.Open(path, kHidAccessRead | kHidAccessWrite,
                                      kHidShareRead | kHidShareWrite, kHidOpenOverlapped);
    if (h == kInvalidHidHandle) continue;
    HidAttributes a;
    const bool ok = platform.GetAttributes(h, &a);
    platform.Close(h);
    if (ok && a.vendor_id == kReceiverVendorId &&
        (a.product_id == kAppModeProductId || a.product_id == kBootModeProductId)) {
      found.push_back({path, Utf16ToUtf8(path), port_of ? port_of(path) : std::string(),
                       a.vendor_id, a.product_id});
    }
  }
  platform.CloseInterfaceSet(set);
  return found;
}

ReceiverAnswer AskReceiver(HidPlatform& platform, const ReceiverEntry& receiver) {
  ReceiverAnswer answer;
  CHid hid(platform);
  hid.SetDevicePath(receiver.path);
  if (!hid.OpenChannels()) {
    answer.status = ReceiverAnswer::Status::CannotOpen;
    return answer;
  }
  uint8_t reply[8] = {};
  if (!receiver.boot_mode() && AppGetPID(hid, reply, 8)) {
    answer.status = ReceiverAnswer::Status::Answered;
    answer.product_code = LoadLe16(reply);
    answer.firmware_version = LoadLe32(reply + 4) & 0x7FFFFFFF;
  } else if (receiver.boot_mode() && BootGetPID(hid, reply, 2)) {
    answer.status = ReceiverAnswer::Status::Answered;
    answer.product_code = LoadLe16(reply);
  }
  return answer;
}
