/*
 * Explains a receiver that is present but closed to this user: the diagnosis looks for denied
 * hidraw nodes under each product ID and joins the first one found to the advice text.
 */
#include "platform/linux/access_check.h"

#include "platform/linux/linux_hid_platform.h"
#include "res/messages.h"
#include "wire/receiver_wire.h"

std::string ReceiverAccessAdvice() {
  return Tr(
      "at the computer's own seat, install the udev rule 70-vantrel-receiver.rules (the "
      "vantrel-update package does) and plug the receiver in again; the rule's seat access "
      "never reaches an ssh session: there, add the user to the group plugdev, which the rule "
      "grants the receiver (sudo adduser USER plugdev), log in again and plug the receiver in "
      "again, or run the command as root");
}

std::string ReceiverAccessDiagnosis() {
  // The application-mode ID is tried first, so its node is the one named when both modes have
  // denied nodes.
  for (uint16_t product : {kAppModeProductId, kBootModeProductId}) {
    const std::vector<std::string> nodes = DeniedHidrawNodes(kReceiverVendorId, product);
    if (!nodes.empty()) {
      return TrFormat("a receiver is at %s but this user may not open it; %s",
                      nodes.front().c_str(), ReceiverAccessAdvice().c_str());
    }
  }
  return {};
}
