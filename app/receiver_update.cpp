#include "app/receiver_update.h"


#include "app/cli_common.h"
#include "diag/trace.h"
#include "platform/console/stop_signals.h"
#include "res/messages.h"

std::string StaysInBootLoader(const std::string& reason) {
  return TrFormat("%s; the receiver stays in its boot loader, run the update again",
                  reason.c_str());
}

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

bool ReceiverUpdate::StopRequested() {
  // From the erase on a first Ctrl-C may be a reflex: say what stopping
  // costs, and go on.
  if (const int signal = StopAsked(shared_stops_, erasing_ ? 1 : 0); signal != 0) {
    stop_signal_ = signal;
    return true;
  }
  if (erasing_ && shared_stops_ != nullptr && shared_stops_->Interrupts() == 1 && !warned_) {
    warned_ = true;
    board_.SayOnce(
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

void ReceiverUpdate::OnStage(UpdateStage stage) {
  // The write's steps are the session's stages, in the same order.
  constexpr int kFirst = static_cast<int>(ReceiverStep::Preparing);
  static_assert(static_cast<int>(ReceiverStep::Restarting) - kFirst ==
                static_cast<int>(UpdateStage::Restarting));
  if (stage == UpdateStage::Erasing) erasing_ = true;
  // The bar counts the block that follows and stops short of 100: the
  // receiver's confirmed CRC is what completes it.
  if (stage == UpdateStage::Restarting) board_.Progress(row_, 100);
  Step(static_cast<ReceiverStep>(kFirst + static_cast<int>(stage)));
}

void ReceiverUpdate::OnProgress(int position) {
  board_.Progress(row_, position);
  if (env_.after_progress) env_.after_progress(position);
}

void ReceiverUpdate::Step(ReceiverStep step) {
  if (step == ReceiverStep::Ready) Probed();
  board_.Step(row_, step);
  if (env_.after_step) env_.after_step(step);
}

void ReceiverUpdate::Probed() {
  board_.Probed(row_, Port(), ProductCode(), InBootLoader(), AppVersion());
}

void ReceiverUpdate::SayFound() {
  board_.Result(
      lifecycle_.FoundInBootLoader()
          // Said as well: a script reads where the receiver was found.
          ? TrFormat("Receiver in its boot loader: product %s, firmware not known",
                     Hex(ProductCode()).c_str())
          : TrFormat("Receiver in application mode: product %s, firmware %s",
                     Hex(ProductCode()).c_str(), VersionText(AppVersion()).c_str()));
}

namespace {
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
                               const FirmwareImage& image, Board& board, size_t row,
                               bool skip_other_products)
    : options_(options),
      env_(env),
      image_(image),
      board_(board),
      row_(row),
      port_(std::move(port)),
      skip_other_products_(skip_other_products),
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

// A named port wins. Otherwise the port is worked out from the path of the device found, so the
// answer is "" until there is a path, or when the environment has no port_of.
std::string ReceiverUpdate::Port() {
  if (!port_.empty() || !env_.port_of || session_.Hid().DevicePath().empty()) return port_;
  return env_.port_of(session_.Hid().DevicePath());
}

bool ReceiverUpdate::Prepare() {
  Step(ReceiverStep::Searching);
  lifecycle_.SearchAndProbe(UpdateLifecycle::kChangeArrival);
  // Silence while waiting would look like a hang; a script reads the
  // reason instead, should the wait run out.
  if (lifecycle_.Phase() == LifecyclePhase::Searching && env_.interactive) {
    board_.Note(row_, WaitingForReceiver(options_.wait_seconds));
  }
  Follow(LifecyclePhase::Searching);
  if (lifecycle_.Phase() != LifecyclePhase::Ready) return false;
  SayFound();
  Step(ReceiverStep::Ready);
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

bool ReceiverUpdate::RefuseByVersions(std::string* note) {
  const std::string file = VersionText(FileVersion());
  const std::string device = VersionText(session_.AppVersion());
  const std::string same = TrFormat(
      "the receiver already runs firmware %s; give --allow-reinstall to write it again",
      device.c_str());
  switch (Versions()) {
    case VersionDecision::Write: break;
    case VersionDecision::RefuseOlder:
      Refuse(ResultCode::Older,
             TrFormat("the file's firmware %s is older than the receiver's %s; give "
                      "--allow-older to write it",
                      file.c_str(), device.c_str()));
      return true;
    case VersionDecision::RefuseSame: Refuse(ResultCode::Same, same); return true;
    case VersionDecision::SkipUpToDate: Refuse(ResultCode::UpToDate, same); return true;
    case VersionDecision::WriteOlder:
      *note = TrFormat("The file's firmware %s is older than the receiver's %s.", file.c_str(),
                       device.c_str());
      break;
    case VersionDecision::WriteSame:
      *note = TrFormat("The receiver already runs firmware %s, the same as the file's.",
                       device.c_str());
      break;
  }
  return false;
}

void ReceiverUpdate::Decline() {
  stop_signal_ = StopAsked(shared_stops_, interrupts_answered_);
  if (stop_signal_ != 0) {
    lifecycle_.StopWaiting();
  } else {
    lifecycle_.Decline(/*refused=*/false);
  }
}

void ReceiverUpdate::Refuse(ResultCode code, const std::string& reason) {
  refusal_code_ = code;
  refusal_ = reason;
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
  erasing_ = false;
  lifecycle_.Write(image_);
  // The Ctrl-C it warned about went on; any other stops what follows.
  interrupts_answered_ = warned_ ? 1 : 0;
}

void ReceiverUpdate::OnLockProblem(const std::string& problem) {
  // A refusal is said by the end; only an update let go on unlocked is told.
  if (lifecycle_.HoldsLock()) {
    board_.Note(row_, TrFormat("%s; going on without the update lock, as --no-shared-lock asks",
                               problem.c_str()));
  }
}

void ReceiverUpdate::OnBack(uint32_t version) {
  board_.CameBack(row_, version);
  board_.Result(TrFormat("Receiver back in application mode: product %s, firmware %s",
                          Hex(ProductCode()).c_str(), VersionText(version).c_str()));
}

void ReceiverUpdate::OnEnded(LifecycleEnd end) {
  std::optional<ResultCode> code = ResultCodeOf(end, session_.LastFailure().outcome);
  if (!code) return;
  bool skipped = false;
  if (end == LifecycleEnd::Back) board_.Succeeded();
  if (end == LifecycleEnd::Refused) code = refusal_code_;
  if (end == LifecycleEnd::OtherProduct) {
    skipped = skip_other_products_ && !proceeding_;
    if (!lifecycle_.FoundInBootLoader() && !proceeding_) SayFound();
  }
  const std::string reason = ReasonOf(end, &*code);
  Finish(*code, reason, skipped);
}

std::string ReceiverUpdate::ReasonOf(LifecycleEnd end, ResultCode* code) {
  const char* stopped = DescribeUpdateOutcome(UpdateOutcome::Stopped);
  const UpdateFailure& failure = session_.LastFailure();
  switch (end) {
    case LifecycleEnd::Back: return "";
    case LifecycleEnd::WrongVersion:
      return ResultMessage(*code, VersionText(AppVersion()), VersionText(FileVersion()));
    case LifecycleEnd::NotFound:
    case LifecycleEnd::NoAnswer: return NotFoundReason(code);
    case LifecycleEnd::OtherProduct:
      if (!lifecycle_.FoundInBootLoader() && !proceeding_) {
        return ResultMessage(*code, Hex(image_.Header().firmware_type), Hex(ProductCode()));
      }
      return ResultMessage(*code);
    case LifecycleEnd::Busy: return BusyMessage(lifecycle_.LockRefusal());
    case LifecycleEnd::Declined:
      return lifecycle_.LeftInBootLoader() ? StaysInBootLoader(ResultMessage(*code))
                                           : ResultMessage(*code);
    case LifecycleEnd::Refused: return refusal_;
    case LifecycleEnd::StoppedUntouched:
      return TrFormat("%s; the receiver was not touched", stopped);
    case LifecycleEnd::StoppedInBootLoader: return StaysInBootLoader(stopped);
    case LifecycleEnd::Stopped: return StaysInBootLoader(FailureText(failure));
    case LifecycleEnd::StoppedReturning:
      return TrFormat("%s while the receiver restarted; it is written, run "
                      "'vantrel-update list' to see where it is",
                      stopped);
    case LifecycleEnd::WriteFailed: return WhereLeft(FailureText(failure));
    case LifecycleEnd::ZoneRefused:
      return WhereLeft(ResultMessage(*code, FailureText(failure)));
    default: return ResultMessage(*code);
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
  Probed();
  board_.Ended(row_, result_, result_code_, LeftInBootLoader(), reason);
}
