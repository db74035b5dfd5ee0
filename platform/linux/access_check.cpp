#include "platform/linux/access_check.h"

#include "platform/linux/linux_hid_platform.h"
#include "res/messages.h"
#include "wire/receiver_wire.h"

std::string ReceiverAccessDiagnosis() {
  for (uint16_t product : {kAppModeProductId, kBootModeProductId}) {
    const std::string node = DeniedHidrawNode(kReceiverVendorId, product);
    if (!node.empty()) {
      return TrFormat(
          "a receiver is at %s but this user may not open it; at the computer's own seat, "
          "install the udev rule 70-vantrel-receiver.rules (the vantrel-update package does) "
          "and plug the receiver in again; the rule grants the user at the seat only, so over "
          "ssh run the command as root",
          node.c_str());
    }
  }
  return {};
}
