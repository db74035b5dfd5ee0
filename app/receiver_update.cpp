#include "app/receiver_update.h"


#include "app/cli_common.h"
#include "diag/trace.h"
#include "platform/console/stop_signals.h"
#include "res/messages.h"

std::string StaysInBootLoader(const std::string& reason) {
  return TrFormat("%s; the receiver stays in its boot loader, run the update again",
                  reason.c_str());
}

namespace {
// A step to the report, then to the tests' hook.
void Tell(UpdateReport& report, const CliEnvironment& env, ReceiverStep step) {
  report.Step(step);
  if (env.after_step) env.after_step(step);
}
}  // namespace

std::string WaitingForReceiver(uint32_t seconds) {
  return TrFormat("Waiting for the receiver (up to %u s)...", seconds);
}

void DeviceChanges::PostDeviceChange(uint32_t event, uintptr_t) {
  const uint32_t change = UpdateLifecycle::ChangeOf(event);
  if (change == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ |= change;
  }
  cv_.notify_all();
}

uint32_t DeviceChanges::Wait(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStopSlice = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, std::min(deadline, Clock::now() + kStopSlice),
                 [&] { return pending_ != 0; });
  const uint32_t changes = pending_;
  pending_ = 0;
  return changes;
}

bool ReceiverUpdate::View::StopRequested() {
  // From the erase on a first Ctrl-C may be a reflex: say what stopping
  // costs, and go on.
  stop_signal_ = StopAsked(stops_, erasing_ ? 1 : 0);
  if (stop_signal_ != 0) return true;
  if (erasing_ && stops_ != nullptr && stops_->Interrupts() == 1 && !warned_) {
    warned_ = true;
    report_.StopWarning(
        Tr("Stopping now leaves the receiver in its boot loader until the update is run "
           "again; press Ctrl-C again to stop after this block."));
  }
  return false;
}

int StopAsked(const StopSignals* stops, int answered) {
  if (stops == nullptr) return 0;
  if (stops->Termination() != 0) return stops->Termination();
  // Before the erase nothing is lost by stopping: one Ctrl-C is enough.
  return stops->Interrupts() > answered ? StopSignals::InterruptSignal() : 0;
}

void ReceiverUpdate::View::OnStage(UpdateStage stage) {
  // The write's steps are the session's stages, in the same order.
  constexpr int kFirst = static_cast<int>(ReceiverStep::Preparing);
  static_assert(static_cast<int>(ReceiverStep::Restarting) - kFirst ==
                static_cast<int>(UpdateStage::Restarting));
  if (stage == UpdateStage::Erasing) erasing_ = true;
  // The bar counts the block that follows and stops short of 100: the
  // receiver's confirmed CRC is what completes it.
  if (stage == UpdateStage::Restarting) report_.Progress(100);
  Tell(report_, env_, static_cast<ReceiverStep>(kFirst + static_cast<int>(stage)));
}

void ReceiverUpdate::View::OnProgress(int position) {
  report_.Progress(position);
  if (env_.after_progress) env_.after_progress(position);
}

namespace {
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

LifecycleOptions CliLifecycleOptions(const CliOptions& cli, const CliEnvironment& env) {
  LifecycleOptions options;
  options.waits = LifecycleWaits::ForCommandLine(std::chrono::seconds(cli.wait_seconds));
  options.locks = env.locks;
  options.lock_key_of = env.port_of;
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
      lifecycle_(session_, *this, CliLifecycleOptions(options, env)) {
  if (env.erase_wait_limit_ms != 0) session_.erase_wait_limit_ms = env.erase_wait_limit_ms;
  session_.Hid().SetNotifyTarget(&changes_);
  lifecycle_.SetImage(&image_);
  lifecycle_.SetStopRequest([this] {
    stop_signal_ = StopAsked(shared_stops_, interrupts_answered_);
    return stop_signal_ != 0;
  });
}

uint16_t ReceiverUpdate::ProductCode() const { return ProductCodeForKind(session_.Kind()); }

std::string ReceiverUpdate::Port() {
  if (!port_.empty() || !env_.port_of || session_.Hid().DevicePath().empty()) return port_;
  return env_.port_of(session_.Hid().DevicePath());
}

bool ReceiverUpdate::Prepare() {
  Tell(report_, env_, ReceiverStep::Searching);
  lifecycle_.SearchAndProbe(UpdateLifecycle::kChangeArrival);
  // Silence while waiting would look like a hang; a script reads the
  // reason instead, should the wait run out.
  if (lifecycle_.Phase() == LifecyclePhase::Searching && env_.interactive) {
    report_.Note(WaitingForReceiver(options_.wait_seconds));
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
  Tell(report_, env_, ReceiverStep::Ready);
  return true;
}

void ReceiverUpdate::Follow(LifecyclePhase phase) {
  // The lifecycle sets each wait's deadline, and how a stop shortens it.
  bool stopping = false;
  while (lifecycle_.Phase() == phase) {
    const Clock::time_point deadline = lifecycle_.Deadline().value_or(Clock::time_point::max());
    const uint32_t changes = changes_.Wait(deadline);
    if (const int signal = StopAsked(shared_stops_, interrupts_answered_);
        signal != 0 && !stopping) {
      stop_signal_ = signal;
      stopping = true;
      lifecycle_.StopWaiting();
      if (lifecycle_.Phase() != phase) continue;
    }
    // A receiver that keeps coming and going must not outlast the wait.
    const std::optional<Clock::time_point> ends = lifecycle_.Deadline();
    if (ends && Clock::now() >= *ends) {
      lifecycle_.TimeUp();
      continue;
    }
    if (changes != 0) lifecycle_.SearchAndProbe(changes);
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

ResultCode ReceiverUpdate::VersionRefusalCode() const {
  switch (Versions()) {
    case VersionDecision::RefuseOlder: return ResultCode::Older;
    case VersionDecision::SkipUpToDate: return ResultCode::UpToDate;
    default: return ResultCode::Same;
  }
}

void ReceiverUpdate::Decline() {
  stop_signal_ = StopAsked(shared_stops_, interrupts_answered_);
  if (stop_signal_ != 0) {
    lifecycle_.StopWaiting();
  } else {
    lifecycle_.Decline(/*refused=*/false);
  }
}

void ReceiverUpdate::Refuse(const std::string& reason, bool skipped, ResultCode code) {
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

void ReceiverUpdate::Proceed() {
  if (exit_code_) return;
  proceeding_ = true;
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
  // The Ctrl-C it warned about went on; any other stops what follows.
  interrupts_answered_ = view_.Warned() ? 1 : 0;
}

void ReceiverUpdate::OnLockProblem(const std::string& problem) {
  // A refusal is said by the end; only an update let go on unlocked is told.
  if (lifecycle_.HoldsLock()) {
    report_.Note(TrFormat("%s; going on without the update lock, as --no-shared-lock asks",
                          problem.c_str()));
  }
}

void ReceiverUpdate::OnSwitching() { Tell(report_, env_, ReceiverStep::Switching); }

void ReceiverUpdate::OnWritten() {
  Tell(report_, env_, ReceiverStep::Returning);
}

void ReceiverUpdate::OnRestartUnwritten() {
  Tell(report_, env_, ReceiverStep::Returning);
}

void ReceiverUpdate::OnBack(uint32_t version) {
  report_.CameBack(version);
  report_.Result(TrFormat("Receiver back in application mode: product %s, firmware %s",
                          Hex(ProductCode()).c_str(), VersionText(version).c_str()));
}

void ReceiverUpdate::OnEnded(LifecycleEnd end) {
  const char* stopped = DescribeUpdateOutcome(UpdateOutcome::Stopped);
  switch (end) {
    case LifecycleEnd::None: return;
    case LifecycleEnd::Back:
      report_.Succeeded();
      return Finish(ResultCode::Updated, "");
    case LifecycleEnd::NotBack:
      return Finish(ResultCode::NotBack, ResultMessage(ResultCode::NotBack));
    case LifecycleEnd::WrongVersion:
      return Finish(ResultCode::WrongVersion,
                    ResultMessage(ResultCode::WrongVersion, VersionText(AppVersion()),
                                  VersionText(FileVersion())));
    case LifecycleEnd::RestartedInBootLoader:
    case LifecycleEnd::NoBootLoader: {
      const ResultCode code = end == LifecycleEnd::NoBootLoader ? ResultCode::NoBootLoader
                                                                : ResultCode::RestartedInBootLoader;
      return Finish(code, ResultMessage(code));
    }
    case LifecycleEnd::NotFound:
    case LifecycleEnd::NoAnswer: {
      ResultCode code = ResultCode::NotFound;
      const std::string reason = NotFoundReason(&code);
      return Finish(code, reason);
    }
    case LifecycleEnd::OtherProduct: {
      const bool skipped = skip_other_products_ && !proceeding_;
      if (!lifecycle_.FoundInBootLoader() && !proceeding_) {
        report_.Result(TrFormat("Receiver in application mode: product %s, firmware %s",
                                Hex(ProductCode()).c_str(), VersionText(AppVersion()).c_str()));
        return Finish(ResultCode::OtherProduct,
                      ResultMessage(ResultCode::OtherProduct, Hex(image_.Header().firmware_type),
                                    Hex(ProductCode())),
                      skipped);
      }
      return Finish(ResultCode::OtherProduct, ResultMessage(ResultCode::OtherProduct), skipped);
    }
    case LifecycleEnd::Busy:
      return Finish(ResultCode::Busy, BusyText(lifecycle_.LockRefusal()));
    case LifecycleEnd::Declined: {
      const std::string declined = ResultMessage(ResultCode::Declined);
      return Finish(ResultCode::Declined,
                    lifecycle_.LeftInBootLoader() ? StaysInBootLoader(declined) : declined);
    }
    case LifecycleEnd::Refused: return Finish(refusal_code_, refusal_, refusal_skipped_);
    case LifecycleEnd::StoppedUntouched:
      return Finish(ResultCode::Stopped, TrFormat("%s; the receiver was not touched", stopped));
    case LifecycleEnd::StoppedInBootLoader:
      return Finish(ResultCode::Stopped, StaysInBootLoader(stopped));
    case LifecycleEnd::Stopped:
      stop_signal_ = view_.StopSignal();
      return Finish(ResultCode::Stopped, StaysInBootLoader(FailureText(session_.LastFailure())));
    case LifecycleEnd::StoppedReturning:
      return Finish(ResultCode::Stopped,
                    TrFormat("%s while the receiver restarted; it is written, run "
                             "'vantrel-update list' to see where it is",
                             stopped));
    case LifecycleEnd::WriteFailed: {
      const UpdateFailure& failure = session_.LastFailure();
      return Finish(ResultCodeOf(failure.outcome).value_or(ResultCode::WriteFailed),
                    WhereLeft(FailureText(failure)));
    }
    case LifecycleEnd::ZoneRefused:
      return Finish(ResultCode::ZoneRefused,
                    WhereLeft(ResultMessage(ResultCode::ZoneRefused,
                                            FailureText(session_.LastFailure()))));
  }
}

std::string ReceiverUpdate::WhereLeft(const std::string& reason) const {
  switch (lifecycle_.Left()) {
    case ReceiverLeft::BootLoader: return StaysInBootLoader(reason);
    case ReceiverLeft::Application:
      return TrFormat("%s; the receiver is in application mode, nothing was erased", reason.c_str());
    case ReceiverLeft::NotKnown:
      return TrFormat("%s; the receiver is not found now: unplug it and plug it in again, then "
                      "run 'vantrel-update list'",
                      reason.c_str());
    case ReceiverLeft::AsFound: break;
  }
  return reason;
}

std::string ReceiverUpdate::NotFoundReason(ResultCode* code) {
  if (session_.Ids().vid == kReceiverVendorId) {
    *code = ResultCode::NoAnswer;
    return ResultMessage(ResultCode::NoAnswer);
  }
  // Asked of the back end the update searched (on its port when one is
  // named), so that each port names its own node, not the system's first.
  const std::u16string denied = session_.DeniedReceiver();
  if (!denied.empty() && env_.access_advice != nullptr) {
    *code = ResultCode::NoAccess;
    return TrFormat("a receiver is at %s but this user may not open it; %s",
                    ShownName(Utf16ToUtf8(denied)).c_str(), env_.access_advice().c_str());
  }
  const std::string diagnosis = env_.access_diagnosis ? env_.access_diagnosis() : "";
  if (!diagnosis.empty()) {
    *code = ResultCode::NoAccess;
    return diagnosis;
  }
  *code = ResultCode::NotFound;
  return ResultMessage(ResultCode::NotFound, port_.empty() ? "" : ShownName(port_), {},
                       options_.wait_seconds);
}

void ReceiverUpdate::Finish(ResultCode code, const std::string& reason, bool skipped) {
  const UpdateResult& entry = ResultOf(code);
  // A stop tells the signal that asked it; one seen only by another wait
  // of this run is asked for again rather than taken for a Ctrl-C.
  int signal = stop_signal_ != 0 ? stop_signal_ : StopAsked(shared_stops_);
  if (signal == 0) signal = StopSignals::InterruptSignal();
  exit_code_ = code == ResultCode::Stopped ? StopSignals::ExitCode(signal) : entry.exit_status;
  result_ = skipped ? ReceiverResult::Skipped : entry.result;
  result_code_ = code;
  report_.Ended(result_, reason);
}
