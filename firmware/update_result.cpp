#include "firmware/update_result.h"

#include "firmware/update_outcome.h"
#include "res/messages.h"
#include "res/texts.h"

namespace {
using C = ResultCode;
using R = ReceiverResult;
using L = ReceiverLeft;
// A write cut short once the erase had begun is said as a stop is: the
// receiver waits in its boot loader for the update to be run again.
constexpr int kCutShort = kTextStoppedRetry;
constexpr int kCutShortGone = kTextStoppedReplug;
constexpr UpdateResult kResults[] = {
    {C::Updated, "updated", kExitOk, R::Succeeded, L::Application},
    {C::UpToDate, "up-to-date", kExitOk, R::Skipped, L::AsFound},
    {C::Older, "older", kExitFailed, R::Failed, L::AsFound},
    {C::Same, "same", kExitFailed, R::Failed, L::AsFound},
    // Skipped under --all, a failure otherwise: the run says which.
    {C::OtherProduct, "other-product", kExitFailed, R::Failed, L::AsFound},
    {C::UnknownPort, "unknown-port", kExitFailed, R::Failed, L::AsFound},
    {C::NotFound, "not-found", kExitFailed, R::Failed, L::AsFound},
    {C::NoAnswer, "no-answer", kExitFailed, R::Failed, L::AsFound},
    {C::NoAccess, "no-access", kExitFailed, R::Failed, L::AsFound},
    {C::Busy, "busy", kExitFailed, R::Failed, L::AsFound},
    {C::Declined, "declined", kExitFailed, R::Failed, L::AsFound, kTextInBootLoader},
    {C::Stopped, "stopped", kExitBySignal, R::Stopped, L::BootLoader, kTextStoppedRetry,
     kTextStoppedReplug},
    {C::OpenFailed, "open-failed", kExitFailed, R::Failed, L::BootLoader, kTextInBootLoader},
    {C::ZoneQueryFailed, "zone-query-failed", kExitFailed, R::Failed, L::BootLoader,
     kTextInBootLoader},
    // The file cannot be written from the zone the receiver told: restarted
    // unwritten, it is back in its firmware (the end says where it is seen).
    {C::ZoneRefused, "zone-refused", kExitFailed, R::Failed, L::Application, kTextInBootLoader},
    {C::EraseFailed, "erase-failed", kExitFailed, R::Failed, L::BootLoader, kCutShort,
     kCutShortGone},
    {C::WriteFailed, "write-failed", kExitFailed, R::Failed, L::BootLoader, kCutShort,
     kCutShortGone},
    {C::FinishFailed, "finish-failed", kExitFailed, R::Failed, L::BootLoader, kCutShort,
     kCutShortGone},
    {C::CrcNoAnswer, "crc-no-answer", kExitFailed, R::Failed, L::BootLoader, kCutShort,
     kCutShortGone},
    {C::CrcMismatch, "crc-mismatch", kExitFailed, R::Failed, L::BootLoader, kCutShort,
     kCutShortGone},
    {C::NoBootLoader, "no-boot-loader", kExitFailed, R::Failed, L::NotKnown},
    {C::RestartedInBootLoader, "restarted-in-boot-loader", kExitFailed, R::Failed,
     L::BootLoader, kTextBackInBootLoader},
    {C::WrongVersion, "wrong-version", kExitFailed, R::Failed, L::Application},
    {C::NotBack, "not-back", kExitNotBack, R::NotBack, L::NotKnown, kTextIgnoredRestart},
    {C::NotUpdated, "not-updated", kExitFailed, R::Failed, L::AsFound},
    {C::Refused, "refused", kExitFailed, R::Failed, L::AsFound, kTextInBootLoader},
    {C::WouldUpdate, "would-update", kExitOk, R::Skipped, L::AsFound},
};
static_assert(std::size(kResults) == static_cast<size_t>(C::WouldUpdate) + 1);
}  // namespace

std::optional<ResultCode> ResultCodeOf(UpdateOutcome outcome, bool restarted) {
  switch (outcome) {
    case UpdateOutcome::NotRun:
    case UpdateOutcome::NoFileChosen: return std::nullopt;
    case UpdateOutcome::Succeeded: return C::Updated;
    case UpdateOutcome::FileUnreadable:
    case UpdateOutcome::FileRefused: return restarted ? C::ZoneRefused : C::Refused;
    case UpdateOutcome::WrongType: return C::OtherProduct;
    case UpdateOutcome::Declined: return C::Declined;
    case UpdateOutcome::ChannelsFailed: return C::OpenFailed;
    case UpdateOutcome::ZoneQueryFailed: return C::ZoneQueryFailed;
    case UpdateOutcome::EraseFailed: return C::EraseFailed;
    case UpdateOutcome::WriteFailed: return C::WriteFailed;
    case UpdateOutcome::FinishFailed: return C::FinishFailed;
    case UpdateOutcome::CrcCheckFailed: return C::CrcNoAnswer;
    case UpdateOutcome::CrcMismatch: return C::CrcMismatch;
    case UpdateOutcome::Stopped: return C::Stopped;
  }
  return C::WriteFailed;
}

std::span<const UpdateResult> UpdateResults() { return kResults; }

const UpdateResult& ResultOf(ResultCode code) { return kResults[static_cast<size_t>(code)]; }

std::string ResultMessage(ResultCode code, const std::string& a, const std::string& b,
                          unsigned n) {
  switch (code) {
    case C::NotBack:
      return Tr("written; the receiver has not come back: unplug it and plug it in again, then "
                "run 'vantrel-update list'");
    // a: the firmware it came back with; b: the file's.
    case C::WrongVersion:
      return TrFormat("the receiver came back with firmware %s, not the file's %s", a.c_str(),
                  b.c_str());
    case C::RestartedInBootLoader:
      return Tr("the receiver restarted in its boot loader, not in the new firmware");
    // a: the rule the file breaks there.
    case C::ZoneRefused:
      return TrFormat("%s, counted from the receiver's application zone",
                      a.c_str());
    case C::NoAnswer: return Tr("the receiver does not answer, or is not a supported model");
    // a: the port looked on ("": any); n: the wait in seconds.
    case C::NotFound:
      if (!a.empty()) {
        return TrFormat("no receiver found on port %s (waited %u s)", a.c_str(), n);
      }
      return TrFormat("no receiver found (waited %u s)", n);
    case C::NoBootLoader: return Tr("the receiver did not come back in its boot loader");
    case C::UnknownPort:
      return Tr("its port cannot be told, so it cannot be followed through its restart; update "
                "it alone");
    // a: the ports not found.
    case C::NotUpdated:
      return TrFormat("not updated, as no receiver was found on port %s; nothing was touched",
                  a.c_str());
    // n: the process that holds it (0: not known).
    case C::Busy:
      if (n != 0) {
        return TrFormat("another update of this receiver is running (%s)",
                        TrFormat("process %u", n).c_str());
      }
      return Tr("another update of this receiver is running");
    // a: the file's product; b: the receiver's.
    case C::OtherProduct:
      if (!a.empty()) {
        return TrFormat("the firmware file is for product %s, the receiver is product %s",
                    a.c_str(), b.c_str());
      }
      return DescribeUpdateOutcome(UpdateOutcome::WrongType);
    case C::Declined: return DescribeUpdateOutcome(UpdateOutcome::Declined);
    // a: the file's version; b: the receiver's ("": in its boot loader).
    case C::WouldUpdate:
      return b.empty() ? TrFormat("an update would write firmware %s to it, in its boot loader",
                                  a.c_str())
                       : TrFormat("an update would write firmware %s over its %s", a.c_str(),
                                  b.c_str());
    default: return {};
  }
}
