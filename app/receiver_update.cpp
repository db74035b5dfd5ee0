#include "app/receiver_update.h"


#include "app/cli_common.h"
#include "diag/trace.h"
#include "platform/console/stop_signals.h"
#include "res/messages.h"

std::string StaysInBootLoader(const std::string& reason) {
  return TrFormat("%s; the receiver stays in its boot loader, run the update again",
                  reason.c_str());
}

void ReceiverUpdate::Changes::PostDeviceChange(uint32_t event, uintptr_t) {
  const uint32_t change = UpdateLifecycle::ChangeOf(event);
  if (change == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ |= change;
  }
  cv_.notify_all();
}

uint32_t ReceiverUpdate::Changes::Wait(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return pending_ != 0; });
  const uint32_t changes = pending_;
  pending_ = 0;
  return changes;
}

bool ReceiverUpdate::View::StopRequested() {
  if (stops_ == nullptr) return false;
  if (stops_->Termination() != 0) {
    stop_signal_ = stops_->Termination();
    return true;
  }
  const int interrupts = stops_->Interrupts();
  if (interrupts >= 2) {
    stop_signal_ = StopSignals::InterruptSignal();
    return true;
  }
  // A first Ctrl-C may be a reflex: say what stopping costs, and go on.
  if (interrupts == 1 && !warned_) {
    warned_ = true;
    report_.StopWarning(
        Tr("Stopping now leaves the receiver in its boot loader until the update is run "
           "again; press Ctrl-C again to stop after this block."));
  }
  return false;
}

void ReceiverUpdate::View::OnStage(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::Preparing: report_.Step(ReceiverStep::Preparing); break;
    case UpdateStage::ZoneQuery: report_.Step(ReceiverStep::ZoneQuery); break;
    case UpdateStage::Erasing: report_.Step(ReceiverStep::Erasing); break;
    case UpdateStage::Writing: report_.Step(ReceiverStep::Writing); break;
    case UpdateStage::Finishing: report_.Step(ReceiverStep::Finishing); break;
    case UpdateStage::CrcCheck: report_.Step(ReceiverStep::CrcCheck); break;
    case UpdateStage::Restarting:
      // The bar counts the block that follows and stops short of 100: the
      // receiver's confirmed CRC is what completes it.
      report_.Progress(100);
      report_.Step(ReceiverStep::Restarting);
      break;
  }
}

void ReceiverUpdate::View::OnProgress(int position) {
  report_.Progress(position);
  if (env_.after_progress) env_.after_progress(position);
}

namespace {
// The stable code of a write that failed, by where it failed.
const char* WriteFailureCode(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::ChannelsFailed: return "open-failed";
    case UpdateOutcome::ZoneQueryFailed: return "zone-query-failed";
    case UpdateOutcome::EraseFailed: return "erase-failed";
    case UpdateOutcome::CrcCheckFailed: return "crc-no-answer";
    case UpdateOutcome::CrcMismatch: return "crc-mismatch";
    case UpdateOutcome::FinishFailed: return "finish-failed";
    default: return "write-failed";
  }
}

// Who holds the receiver's lock, as its back end could tell, or why the
// lock cannot be taken at all.
std::string BusyText(const UpdateLockAttempt& refusal) {
  if (!refusal.problem.empty()) {
    return TrFormat("cannot take the update lock: %s", refusal.problem.c_str());
  }
  std::string who;
  if (refusal.holder_pid != 0) {
    const unsigned pid = static_cast<unsigned>(refusal.holder_pid);
    who = refusal.holder_program.empty()
              ? TrFormat("process %u", pid)
              : TrFormat("process %u (%s)", pid, refusal.holder_program.c_str());
    if (!refusal.holder_user.empty()) {
      who += TrFormat(" of user %s", refusal.holder_user.c_str());
    }
  }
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

LifecycleOptions CliLifecycleOptions(const CliEnvironment& env) {
  LifecycleOptions options;
  options.locks = env.locks;
  options.lock_key_of = env.port_of;
  options.lock_while_ready = true;
  options.inhibitor = env.inhibitor;
  return options;
}
}  // namespace

ReceiverUpdate::ReceiverUpdate(const CliOptions& options, const CliEnvironment& env,
                               HidPlatform& platform, std::string port,
                               const FirmwareImage& image, UpdateReport& report,
                               bool skip_other_products)
    : options_(options),
      env_(env),
      image_(image),
      report_(report),
      port_(std::move(port)),
      skip_other_products_(skip_other_products),
      view_(report, env),
      session_(platform),
      lifecycle_(session_, *this, CliLifecycleOptions(env)) {
  if (env.erase_wait_limit_ms != 0) session_.erase_wait_limit_ms = env.erase_wait_limit_ms;
  session_.Hid().SetNotifyTarget(&changes_);
  lifecycle_.SetImage(&image_);
  lifecycle_.SetStopRequest([this] {
    stop_signal_ = StopAsked();
    return stop_signal_ != 0;
  });
}

uint16_t ReceiverUpdate::ProductCode() const { return ProductCodeForKind(session_.Kind()); }

std::string ReceiverUpdate::Port() {
  if (!port_.empty() || !env_.port_of || session_.Hid().DevicePath().empty()) return port_;
  return env_.port_of(session_.Hid().DevicePath());
}

bool ReceiverUpdate::Prepare() {
  report_.Step(ReceiverStep::Searching);
  deadline_ = Clock::now() + std::chrono::seconds(options_.wait_seconds);
  lifecycle_.Look(UpdateLifecycle::kChangeArrival);
  // Silence while waiting would look like a hang; a script reads the
  // reason instead, should the wait run out.
  if (lifecycle_.Phase() == LifecyclePhase::Searching && env_.interactive) {
    report_.Note(TrFormat("Waiting for the receiver (up to %u s)...", options_.wait_seconds));
  }
  Follow(LifecyclePhase::Searching);
  if (lifecycle_.Phase() != LifecyclePhase::Ready) return false;
  if (!lifecycle_.FoundInBootLoader()) {
    report_.Result(TrFormat("Receiver in application mode: product %s, firmware %s",
                            Hex(ProductCode()).c_str(), VersionText(AppVersion()).c_str()));
  } else {
    // Said as well: a script reads where the receiver was found.
    report_.Result(TrFormat("Receiver in its boot loader: product %s, firmware not known",
                            Hex(ProductCode()).c_str()));
  }
  report_.Step(ReceiverStep::Ready);
  return true;
}

void ReceiverUpdate::Follow(LifecyclePhase phase) {
  // A stop asked for on the way into the boot loader is answered there,
  // before the erase: the message then says where the receiver waits.
  while (lifecycle_.Phase() == phase) {
    const uint32_t changes = changes_.Wait(deadline_);
    // A receiver that keeps coming and going must not outlast the wait.
    if (Clock::now() >= deadline_) {
      lifecycle_.TimeUp();
      continue;
    }
    if (changes != 0) lifecycle_.Look(changes);
  }
}

VersionDecision ReceiverUpdate::Versions() const {
  // One found in its boot loader has no version to compare with.
  const std::optional<FirmwareVersion> device =
      InBootLoader() ? std::nullopt : std::optional(FirmwareVersion(session_.AppVersion()));
  return DecideVersion(image_.Version(), device,
                       {options_.yes, options_.allow_older, options_.allow_reinstall, options_.all});
}

std::optional<std::string> ReceiverUpdate::VersionRefusal(std::string* note) const {
  const std::string file = VersionText(FileVersion());
  const std::string device = VersionText(session_.AppVersion());
  switch (Versions()) {
    case VersionDecision::Write: break;
    case VersionDecision::RefuseOlder:
      return TrFormat(
          "the file's firmware %s is older than the receiver's %s; give --allow-older to write it",
          file.c_str(), device.c_str());
    case VersionDecision::RefuseSame:
    case VersionDecision::SkipUpToDate:
      return TrFormat(
          "the receiver already runs firmware %s; give --allow-reinstall to write it again",
          device.c_str());
    case VersionDecision::WriteOlder:
      if (note != nullptr) {
        *note = TrFormat("The file's firmware %s is older than the receiver's %s.", file.c_str(),
                         device.c_str());
      }
      break;
    case VersionDecision::WriteSame:
      if (note != nullptr) {
        *note = TrFormat("The receiver already runs firmware %s, the same as the file's.",
                         device.c_str());
      }
      break;
  }
  return std::nullopt;
}

const char* ReceiverUpdate::VersionRefusalCode() const {
  switch (Versions()) {
    case VersionDecision::RefuseOlder: return "older";
    case VersionDecision::SkipUpToDate: return "up-to-date";
    default: return "same";
  }
}

void ReceiverUpdate::Decline() { lifecycle_.Decline(/*refused=*/false); }

void ReceiverUpdate::Refuse(const std::string& reason, bool skipped, const char* code) {
  refusal_code_ = code;
  refusal_ = reason;
  refusal_skipped_ = skipped;
  if (lifecycle_.Phase() == LifecyclePhase::Ready) {
    lifecycle_.Decline(/*refused=*/true);
  } else {
    // Refused before it was even looked for (a receiver whose port cannot
    // be told).
    lifecycle_.End(LifecycleEnd::Refused);
  }
}

int ReceiverUpdate::StopAsked() const {
  if (shared_stops_ == nullptr) return 0;
  if (shared_stops_->Termination() != 0) return shared_stops_->Termination();
  // Before the erase nothing is lost by stopping: one Ctrl-C is enough.
  return shared_stops_->Interrupts() >= 1 ? StopSignals::InterruptSignal() : 0;
}

void ReceiverUpdate::Proceed() {
  if (exit_code_) return;
  proceeding_ = true;
  deadline_ = Clock::now() + std::chrono::seconds(options_.wait_seconds);
  if (env_.before_switch) env_.before_switch();
  if (!lifecycle_.Proceed()) return;
  if (lifecycle_.Phase() == LifecyclePhase::Switching && env_.after_switch) env_.after_switch();
  while (!exit_code_) {
    if (lifecycle_.Phase() == LifecyclePhase::InBootLoader) {
      Write();
    } else {
      Follow(lifecycle_.Phase());
    }
  }
}

void ReceiverUpdate::Write() {
  view_.HoldStops(shared_stops_);
  lifecycle_.Write(image_, view_);
  view_.HoldStops(nullptr);
}

void ReceiverUpdate::OnLockProblem(const std::string& problem) {
  // A refusal is said by the end; only an update let go on unlocked is told.
  if (lifecycle_.HoldsLock()) {
    report_.Note(TrFormat("%s; going on without the update lock, as --no-shared-lock asks",
                          problem.c_str()));
  }
}

void ReceiverUpdate::OnSwitching() { report_.Step(ReceiverStep::Switching); }

void ReceiverUpdate::OnWritten() {
  report_.Step(ReceiverStep::Returning);
  deadline_ = Clock::now() + std::chrono::milliseconds(env_.return_wait_ms);
}

void ReceiverUpdate::OnBack(uint32_t version) {
  report_.CameBack(version);
  report_.Result(TrFormat("Receiver back in application mode: product %s, firmware %s",
                          Hex(ProductCode()).c_str(), VersionText(version).c_str()));
}

void ReceiverUpdate::OnEnded(LifecycleEnd end) {
  const int stop_code = StopSignals::ExitCode(stop_signal_ != 0 ? stop_signal_
                                                                : StopSignals::InterruptSignal());
  switch (end) {
    case LifecycleEnd::None: return;
    case LifecycleEnd::Back:
      report_.Succeeded();
      Finish(kExitOk, "", ReceiverResult::Succeeded, "updated");
      return;
    case LifecycleEnd::NotBack:
      Finish(kExitNotBack,
             Tr("written; the receiver has not come back: unplug it and plug it in again, then "
                "run 'vantrel-update list'"),
             ReceiverResult::NotBack, "not-back");
      return;
    case LifecycleEnd::WrongVersion:
      Finish(kExitFailed,
             TrFormat("the receiver came back with firmware %s, not the file's %s",
                      VersionText(AppVersion()).c_str(), VersionText(FileVersion()).c_str()),
             ReceiverResult::Failed, "wrong-version");
      return;
    case LifecycleEnd::RestartedInBootLoader:
      Finish(kExitFailed, Tr("the receiver restarted in its boot loader, not in the new firmware"),
             ReceiverResult::Failed, "restarted-in-boot-loader");
      return;
    case LifecycleEnd::NotFound:
    case LifecycleEnd::NoAnswer: {
      const char* code = "not-found";
      const std::string reason = NotFoundReason(&code);
      Finish(kExitFailed, reason, ReceiverResult::Failed, code);
      return;
    }
    case LifecycleEnd::OtherProduct: {
      const bool skipped = skip_other_products_ && !proceeding_;
      if (!lifecycle_.FoundInBootLoader() && !proceeding_) {
        report_.Result(TrFormat("Receiver in application mode: product %s, firmware %s",
                                Hex(ProductCode()).c_str(), VersionText(AppVersion()).c_str()));
        Finish(kExitFailed,
               TrFormat("the firmware file is for product %s, the receiver is product %s",
                        Hex(image_.Header().firmware_type).c_str(), Hex(ProductCode()).c_str()),
               skipped ? ReceiverResult::Skipped : ReceiverResult::Failed, "other-product");
      } else {
        Finish(kExitFailed, DescribeUpdateOutcome(UpdateOutcome::WrongType),
               skipped ? ReceiverResult::Skipped : ReceiverResult::Failed, "other-product");
      }
      return;
    }
    case LifecycleEnd::Busy:
      Finish(kExitFailed, BusyText(lifecycle_.LockRefusal()), ReceiverResult::Failed, "busy");
      return;
    case LifecycleEnd::Declined: {
      const char* declined = DescribeUpdateOutcome(UpdateOutcome::Declined);
      Finish(kExitFailed,
             lifecycle_.LeftInBootLoader() ? StaysInBootLoader(declined) : std::string(declined),
             ReceiverResult::Failed, "declined");
      return;
    }
    case LifecycleEnd::Refused:
      Finish(kExitFailed, refusal_,
             refusal_skipped_ ? ReceiverResult::Skipped : ReceiverResult::Failed, refusal_code_);
      return;
    case LifecycleEnd::StoppedUntouched:
      Finish(stop_code,
             TrFormat("%s; the receiver was not touched",
                      DescribeUpdateOutcome(UpdateOutcome::Stopped)),
             ReceiverResult::Stopped, "stopped");
      return;
    case LifecycleEnd::StoppedInBootLoader:
      Finish(stop_code, StaysInBootLoader(DescribeUpdateOutcome(UpdateOutcome::Stopped)),
             ReceiverResult::Stopped, "stopped");
      return;
    case LifecycleEnd::Stopped:
      Finish(StopSignals::ExitCode(view_.StopSignal()),
             StaysInBootLoader(FailureText(session_.LastFailure())), ReceiverResult::Stopped,
             "stopped");
      return;
    case LifecycleEnd::NoBootLoader:
      Finish(kExitFailed, Tr("the receiver did not come back in its boot loader"),
             ReceiverResult::Failed, "no-boot-loader");
      return;
    case LifecycleEnd::WriteFailed: {
      std::string reason = FailureText(session_.LastFailure());
      if (lifecycle_.LeftInBootLoader()) reason = StaysInBootLoader(reason);
      Finish(kExitFailed, reason, ReceiverResult::Failed,
             WriteFailureCode(session_.LastFailure().outcome));
      return;
    }
  }
}

std::string ReceiverUpdate::NotFoundReason(const char** code) {
  if (session_.Ids().vid == kReceiverVendorId) {
    *code = "no-answer";
    return Tr("the receiver does not answer, or is not a supported model");
  }
  // Asked of the back end the update searched (on its port when one is
  // named), so that each port names its own node, not the system's first.
  const std::u16string denied = session_.DeniedReceiver();
  if (!denied.empty() && env_.access_advice != nullptr) {
    *code = "no-access";
    return TrFormat("a receiver is at %s but this user may not open it; %s",
                    ShownName(Utf16ToUtf8(denied)).c_str(), env_.access_advice().c_str());
  }
  const std::string diagnosis = env_.access_diagnosis ? env_.access_diagnosis() : "";
  if (!diagnosis.empty()) {
    *code = "no-access";
    return diagnosis;
  }
  *code = "not-found";
  if (!port_.empty()) {
    return TrFormat("no receiver found on port %s (waited %u s)", ShownName(port_).c_str(),
                    options_.wait_seconds);
  }
  return TrFormat("no receiver found (waited %u s)", options_.wait_seconds);
}

void ReceiverUpdate::Finish(int code, const std::string& reason, ReceiverResult result,
                            const char* result_code) {
  exit_code_ = code;
  result_ = result;
  result_code_ = result_code;
  report_.Ended(result, reason);
}
