#include "platform/linux/access_check.h"

#include <unistd.h>

#include "platform/linux/linux_hid_platform.h"
#include "res/messages.h"
#include "wire/receiver_wire.h"

std::string ReceiverAccessDiagnosis() {
  for (uint16_t product : {kAppModeProductId, kBootModeProductId}) {
    for (const std::string& node : HidrawNodesWithId(kReceiverVendorId, product)) {
      if (access(node.c_str(), R_OK | W_OK) != 0) {
        return TrFormat(
            "a receiver is at %s but this user may not open it; install the udev rule "
            "70-vantrel-receiver.rules (see the README, \"Linux permissions\") and plug the "
            "receiver in again",
            node.c_str());
      }
    }
  }
  return {};
}
