/*
 * Maps the two ways an update reports its end, the session's outcome and the cycle's end, onto one
 * ResultCode, and turns that code into table data or words. Both ResultCodeOf overloads produce
 * the code; ResultOf uses it as an index into a constant table that holds the exit status, the
 * result and the hints. ResultMessage and BusyMessage build the text for a reader, while the
 * table's short code strings stay untranslated. Nothing here keeps mutable state, so calls may
 * come in any order.
 */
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
// The counterpart of kCutShort for the hint_gone column, used when the receiver is no longer
// there. The rows for a failed erase, write, finish and CRC step take this pair together.
constexpr int kCutShortGone = kTextStoppedReplug;
// A row that leaves out its last one or two values gets 0 for them, from the defaults in
// UpdateResult, which means no hint. The rows carry their code in the first column, but lookup
// goes by position, so a new row belongs at the place its code has in the enum.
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
// Compares the number of rows only: two swapped rows would still compile and give each code the
// other's data. It also relies on WouldUpdate staying the last enumerator, since a code added
// after it would not be counted here.
static_assert(std::size(kResults) == static_cast<size_t>(C::WouldUpdate) + 1);
}  // namespace

// The flag matters only for the two file outcomes; for every other outcome it is ignored.
std::optional<ResultCode> ResultCodeOf(UpdateOutcome outcome, bool restarted) {
  switch (outcome) {
    case UpdateOutcome::NotRun:
    case UpdateOutcome::NoFileChosen: return std::nullopt;
    case UpdateOutcome::Succeeded: return C::Updated;
    case UpdateOutcome::FileUnreadable:
    // Both codes mean the file was turned down, but they differ in where the receiver ends up:
    // ZoneRefused has it restarted into its application, Refused leaves it as it was found.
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
  // Reached only with a value that matches no case above. It then counts as a failure rather than
  // as no result.
  return C::WriteFailed;
}

// Most ends have a code of their own, and the outcome is read only for WriteFailed, so for any
// other end its value does not matter.
std::optional<ResultCode> ResultCodeOf(LifecycleEnd end, UpdateOutcome outcome) {
  switch (end) {
    case LifecycleEnd::None: return std::nullopt;
    case LifecycleEnd::Back: return C::Updated;
    case LifecycleEnd::NotBack: return C::NotBack;
    case LifecycleEnd::WrongVersion: return C::WrongVersion;
    case LifecycleEnd::RestartedInBootLoader: return C::RestartedInBootLoader;
    case LifecycleEnd::NotFound: return C::NotFound;
    case LifecycleEnd::NoAnswer: return C::NoAnswer;
    case LifecycleEnd::OtherProduct: return C::OtherProduct;
    case LifecycleEnd::Busy: return C::Busy;
    case LifecycleEnd::Declined: return C::Declined;
    case LifecycleEnd::Refused: return C::Refused;
    // The four kinds of stop become one code here. A caller that needs to know how far the update
    // got must keep the LifecycleEnd itself.
    case LifecycleEnd::StoppedUntouched:
    case LifecycleEnd::StoppedInBootLoader:
    case LifecycleEnd::Stopped:
    case LifecycleEnd::StoppedReturning: return C::Stopped;
    case LifecycleEnd::NoBootLoader: return C::NoBootLoader;
    // The outcome names the failed step: CrcMismatch gives C::CrcMismatch, ChannelsFailed gives
    // C::OpenFailed. An outcome without a code, such as NotRun, falls back to C::WriteFailed, so a
    // failed cycle still yields a code. The restarted flag stays false on this path.
    case LifecycleEnd::WriteFailed: return ResultCodeOf(outcome).value_or(C::WriteFailed);
    case LifecycleEnd::ZoneRefused: return C::ZoneRefused;
  }
  return std::nullopt;
}

const char* ReceiverResultName(ReceiverResult result) {
  switch (result) {
    // Running is not an end, so it has no name. Check for null before making a std::string from
    // the result.
    case R::Running: return nullptr;
    case R::Succeeded: return "succeeded";
    case R::Failed: return "failed";
    case R::Skipped: return "skipped";
    case R::Stopped: return "stopped";
    case R::NotBack: return "not_back";
  }
  return nullptr;
}

// Statuses 0 and 1 reuse the names of ReceiverResult, so both places spell them alike.
std::string OutcomeOfExitStatus(int exit_status) {
  if (exit_status == kExitOk) return ReceiverResultName(R::Succeeded);
  if (exit_status == kExitFailed) return ReceiverResultName(R::Failed);
  if (exit_status == kExitUsage) return "usage error";
  // Strictly greater, as no signal has number 0: 143 gives "stopped by signal 15", while 128
  // itself falls through to the plain number.
  if (exit_status > kExitBySignal) {
    return "stopped by signal " + std::to_string(exit_status - kExitBySignal);
  }
  // Also takes the statuses without words of their own: kExitNotBack reads "exit status 3".
  return "exit status " + std::to_string(exit_status);
}

// The span points into the constant table, so it stays valid for the whole run.
std::span<const UpdateResult> UpdateResults() { return kResults; }

// The code's numeric value is the index, with no search and no range check: Busy is 9 and picks
// the tenth row. Only a declared enumerator may be passed.
const UpdateResult& ResultOf(ResultCode code) { return kResults[static_cast<size_t>(code)]; }

// The meaning of a, b and n changes with the code, as noted at the cases; arguments a case does
// not use are ignored.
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
    // a: the file's product; b: the receiver's.
    case C::OtherProduct:
      // Only a is tested, so a caller that names the file's product must pass the receiver's in b
      // too. Without a, the outcome's fixed sentence is used.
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
    // Codes whose words come from elsewhere end here, Busy among them, as BusyMessage writes
    // those. A new code without a case also gives an empty string.
    default: return {};
  }
}

// Builds the sentence from whatever is known of the holder and the lock, leaving out the parts
// that are missing.
std::string BusyMessage(const UpdateLockAttempt& refusal) {
  // A problem taking the lock comes first: any holder or lock name in the same refusal is then not
  // mentioned.
  if (!refusal.problem.empty()) {
    return TrFormat("cannot take the update lock: %s", refusal.problem.c_str());
  }
  std::string who;
  // A pid of 0 means the holder is unknown; who stays empty and the program and user are not
  // looked at. With pid 412, program "updater" and user "root" it becomes "process 412 (updater)
  // of user root".
  if (refusal.holder_pid != 0) {
    const unsigned pid = static_cast<unsigned>(refusal.holder_pid);
    who = refusal.holder_program.empty()
              ? TrFormat("process %u", pid)
              : TrFormat("process %u (%s)", pid, refusal.holder_program.c_str());
    if (!refusal.holder_user.empty()) {
      who += TrFormat(" of user %s", refusal.holder_user.c_str());
    }
  }
  // Holder and lock name may each be missing, which gives four sentences. Each is a whole format
  // of its own, so a translation can order its words freely.
  if (refusal.lock_name.empty()) {
    return who.empty() ? std::string(Tr("another update of this receiver is running"))
                       : TrFormat("another update of this receiver is running (%s)", who.c_str());
  }
  return who.empty()
             ? TrFormat("another update of this receiver is running: its lock %s is held",
                        refusal.lock_name.c_str())
             : TrFormat("another update of this receiver is running: %s holds %s", who.c_str(),
                        refusal.lock_name.c_str());
}
