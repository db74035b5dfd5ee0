/*
 * Lists the receivers whose vendor and product ids match, then asks a chosen one for its product
 * code and, in application mode, its firmware version.
 */
#include "app/receivers.h"

#include "diag/trace.h"
#include "hid/hid.h"
#include "platform/interface_search.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

bool ReceiverEntry::boot_mode() const { return product_id == kBootModeProductId; }

std::vector<ReceiverEntry> FindReceivers(HidPlatform& platform, const PortOfPath& port_of) {
  std::vector<ReceiverEntry> found;
  ForEachOpenInterface(platform, [&](const std::u16string& path, HidHandle,
                                     const HidAttributes& a) {
    if (IsReceiverIds(a.vendor_id, a.product_id)) {
      found.push_back({path, Utf16ToUtf8(path), port_of ? port_of(path) : std::string(),
                       a.vendor_id, a.product_id});
    }
    // False lets the search go on, so each matching interface is listed.
    return false;
  });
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
    // Bit 31 is not part of the version: 0x80020105 is stored as 0x00020105.
    answer.firmware_version = LoadLe32(reply + 4) & 0x7FFFFFFF;
  } else if (receiver.boot_mode() && BootGetPID(hid, reply, 2)) {
    // The boot loader's reply is two bytes, the product code alone, so firmware_version stays as
    // it was.
    answer.status = ReceiverAnswer::Status::Answered;
    answer.product_code = LoadLe16(reply);
  }
  return answer;
}
