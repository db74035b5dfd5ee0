/*
 * Lists the receiver interfaces a back end can open, and asks a listed one what it is. AskReceiver
 * probes an entry through a session of its own that ends with the call. Neither function keeps
 * state, so an entry can outlive the receiver it names.
 */
#include "app/receivers.h"

#include "diag/trace.h"
#include "firmware/receiver_session.h"
#include "platform/interface_search.h"
#include "protocol/command.h"

bool ReceiverEntry::boot_mode() const { return product_id == kBootModeProductId; }

std::vector<ReceiverEntry> FindReceivers(HidPlatform& platform, const PortOfPath& port_of) {
  std::vector<ReceiverEntry> found;
  ForEachOpenInterface(platform, [&](const std::u16string& path, HidHandle,
                                     const HidAttributes& a) {
    if (IsReceiverIds(a.vendor_id, a.product_id)) {
      found.push_back({path, Utf16ToUtf8(path), port_of ? port_of(path) : std::string(),
                       a.vendor_id, a.product_id});
    }
    // False lets the walk go on, so the list holds every match, not just the first.
    return false;
  });
  return found;
}

ReceiverAnswer AskReceiver(HidPlatform& platform, const ReceiverEntry& receiver) {
  ReceiverAnswer answer;
  ReceiverSession session(platform);
  switch (session.ProbeAt(receiver.path, {receiver.vendor_id, receiver.product_id})) {
    case ProbeResult::CannotOpen: answer.status = ReceiverAnswer::Status::CannotOpen; break;
    // Both leave the status at its initial NoAnswer, with product code and version 0.
    case ProbeResult::NotReceiver:
    case ProbeResult::NoAnswer: break;
    case ProbeResult::AppUnsupported:
    case ProbeResult::AppReady:
    case ProbeResult::BootUnsupported:
    case ProbeResult::BootReady:
      answer.status = ReceiverAnswer::Status::Answered;
      answer.product_code = session.ProbedProductCode();
      if (!receiver.boot_mode()) answer.firmware_version = session.AppVersion();
      break;
  }
  return answer;
}
