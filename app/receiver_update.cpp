#include "app/receiver_update.h"

#include <thread>

#include "app/cli_common.h"
#include "platform/console/stop_signals.h"
#include "res/messages.h"

int CompareVersions(uint32_t a, uint32_t b) {
  const auto key = [](uint32_t word) {
    const uint32_t beta = (word >> 16) & 0x7FFF;
    return (uint64_t{word & 0xFFFF} << 16) | (beta == 0 ? 0xFFFF : beta);
  };
  return key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0;
}

std::string StaysInBootLoader(const std::string& reason) {
  return TrFormat("%s; the receiver stays in its boot loader, run the update again",
                  reason.c_str());
}

void ReceiverUpdate::Changes::PostDeviceChange(uint32_t event, uintptr_t) {
  uint32_t change = 0;
  switch (event & 0xFFFF) {
    case kDeviceNodesChanged: change = kNodes; break;
    case kDeviceArrival: change = kArrival; break;
    case kDeviceRemoveComplete: change = kRemoval; break;
    default: return;
  }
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
      session_(platform) {
  if (env.erase_wait_limit_ms != 0) session_.erase_wait_limit_ms = env.erase_wait_limit_ms;
  session_.Hid().m_NotifyWindow = &changes_;
}

uint16_t ReceiverUpdate::ProductCode() const { return ProductCodeForKind(session_.Kind()); }

std::string ReceiverUpdate::Port() {
  if (!port_.empty() || !env_.port_of || session_.Hid().m_DevicePath.empty()) return port_;
  return env_.port_of(session_.Hid().m_DevicePath);
}

bool ReceiverUpdate::Prepare() {
  report_.Step(ReceiverStep::Searching);
  deadline_ = Clock::now() + std::chrono::seconds(options_.wait_seconds);
  if (session_.Find()) OnProbe(session_.Probe());
  // Silence while waiting would look like a hang; a script reads the
  // reason instead, should the wait run out.
  if (!exit_code_ && phase_ == Phase::Searching && env_.interactive) {
    report_.Note(TrFormat("Waiting for the receiver (up to %u s)...", options_.wait_seconds));
  }
  Follow(Phase::Searching);
  if (exit_code_) return false;
  report_.Step(ReceiverStep::Ready);
  return true;
}

void ReceiverUpdate::Follow(Phase phase) {
  while (!exit_code_ && phase_ == phase) {
    const uint32_t changes = changes_.Wait(deadline_);
    // A receiver that keeps coming and going must not outlast the wait.
    if (Clock::now() >= deadline_) {
      TimeUp();
      continue;
    }
    if (changes == 0) continue;
    // A change may be another receiver's: while this one has not yet left
    // for its restart (after the switch or the reset), probing it would ask
    // it in its old mode and take that for the new one. Once it has left,
    // what stands on the port is probed whatever the event: its arrival may
    // have come before the old device's removal, or with it.
    if (leaving_) {
      if (StillThere()) continue;
      leaving_ = false;
      if (session_.Find()) OnProbe(session_.Probe());
      continue;
    }
    // One search for any set of changes; only an arrival is probed.
    if (session_.Find() && (changes & Changes::kArrival) != 0) OnProbe(session_.Probe());
  }
}

bool ReceiverUpdate::StillThere() {
  // The channels are still those of the device told to restart; the system
  // stops answering on them once it has gone, even when a device comes back
  // under the same path.
  HidAttributes attributes;
  CHid& hid = session_.Hid();
  return hid.Platform().GetAttributes(hid.m_WriteHandle, &attributes);
}

void ReceiverUpdate::OnProbe(ProbeResult probe) {
  const uint16_t code = ProductCode();
  switch (phase_) {
    case Phase::Searching:
      if (probe == ProbeResult::AppReady) {
        report_.Result(TrFormat("Receiver in application mode: product %s, firmware %s",
                                Hex(code).c_str(), VersionText(session_.AppVersion()).c_str()));
        // Leaving the receiver in its boot loader for a file it would
        // refuse, or for a user who declines, helps nobody: both are
        // settled before the switch.
        if (image_.Header().firmware_type != code) {
          Finish(kExitFailed,
                 TrFormat("the firmware file is for product %s, the receiver is product %s",
                          Hex(image_.Header().firmware_type).c_str(), Hex(code).c_str()),
                 skip_other_products_ ? ReceiverResult::Skipped : ReceiverResult::Failed);
          return;
        }
        phase_ = Phase::Ready;
      } else if (probe == ProbeResult::BootReady) {
        // Found in its boot loader: its version cannot be read there, and
        // a decline leaves it there, as it was found.
        if (!TypeMatches(code)) return;
        found_in_boot_ = true;
        phase_ = Phase::Ready;
      }
      return;
    case Phase::Ready:
      return;
    case Phase::SwitchingToBoot:
      if (probe == ProbeResult::BootReady && TypeMatches(code)) Write();
      return;
    case Phase::Returning:
      if (probe == ProbeResult::AppReady) {
        Returned(code);
      } else if (probe == ProbeResult::BootReady) {
        Finish(kExitFailed,
               Tr("the receiver restarted in its boot loader, not in the new firmware"),
               ReceiverResult::Failed);
      }
      return;
  }
}

bool ReceiverUpdate::TypeMatches(uint16_t code) {
  if (image_.Header().firmware_type == code) return true;
  Finish(kExitFailed, DescribeUpdateOutcome(UpdateOutcome::WrongType),
         skip_other_products_ && phase_ == Phase::Searching ? ReceiverResult::Skipped
                                                            : ReceiverResult::Failed);
  return false;
}

std::optional<std::string> ReceiverUpdate::VersionRefusal(std::string* note) const {
  // Only a version read in application mode can be compared; one found in
  // its boot loader has none to compare with.
  if (found_in_boot_) return std::nullopt;
  const uint32_t file = FileVersion();
  const uint32_t device = session_.AppVersion();
  const int order = CompareVersions(file, device);
  if (order < 0) {
    if (options_.yes && !options_.allow_older) {
      return TrFormat(
          "the file's firmware %s is older than the receiver's %s; give --allow-older to write it",
          VersionText(file).c_str(), VersionText(device).c_str());
    }
    if (note != nullptr) {
      *note = TrFormat("The file's firmware %s is older than the receiver's %s.",
                       VersionText(file).c_str(), VersionText(device).c_str());
    }
  } else if (order == 0) {
    if (options_.yes && !options_.allow_reinstall) {
      return TrFormat(
          "the receiver already runs firmware %s; give --allow-reinstall to write it again",
          VersionText(device).c_str());
    }
    if (note != nullptr) {
      *note = TrFormat("The receiver already runs firmware %s, the same as the file's.",
                       VersionText(device).c_str());
    }
  }
  return std::nullopt;
}

void ReceiverUpdate::Decline() {
  const char* declined = DescribeUpdateOutcome(UpdateOutcome::Declined);
  Finish(kExitFailed, found_in_boot_ ? StaysInBootLoader(declined) : std::string(declined),
         ReceiverResult::Failed);
}

void ReceiverUpdate::Refuse(const std::string& reason, bool skipped) {
  Finish(kExitFailed, reason, skipped ? ReceiverResult::Skipped : ReceiverResult::Failed);
}

int ReceiverUpdate::StopAsked() const {
  if (shared_stops_ == nullptr) return 0;
  if (shared_stops_->Termination() != 0) return shared_stops_->Termination();
  return shared_stops_->Interrupts() >= 2 ? StopSignals::InterruptSignal() : 0;
}

void ReceiverUpdate::Proceed() {
  if (exit_code_) return;
  if (const int signal = StopAsked()) {
    Finish(StopSignals::ExitCode(signal),
           TrFormat("%s; the receiver was not touched",
                    DescribeUpdateOutcome(UpdateOutcome::Stopped)),
           ReceiverResult::Stopped);
    return;
  }
  if (found_in_boot_) {
    Write();
  } else {
    report_.Step(ReceiverStep::Switching);
    phase_ = Phase::SwitchingToBoot;
    deadline_ = Clock::now() + std::chrono::seconds(options_.wait_seconds);
    leaving_ = true;
    session_.SwitchToBootLoader();
  }
  while (!exit_code_) Follow(phase_);
}

void ReceiverUpdate::Write() {
  // A dialog's user takes a moment between the probe and the write; here
  // the write follows at once. An answer to a product-code query asked
  // again may still be on its way: let it come, so that the write's own
  // opening of the receiver drops it instead of its first single read
  // taking it for the zone's answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(kChannelReadTimeoutMs));
  // Nothing is erased for an update already asked to stop.
  if (const int signal = StopAsked()) {
    Finish(StopSignals::ExitCode(signal),
           StaysInBootLoader(DescribeUpdateOutcome(UpdateOutcome::Stopped)),
           ReceiverResult::Stopped);
    return;
  }
  UpdateOutcome outcome;
  if (shared_stops_ != nullptr) {
    view_.HoldStops(shared_stops_);
    outcome = session_.WriteFirmware(image_, view_);
    view_.HoldStops(nullptr);
  } else {
    // From here a signal no longer ends the program at once: the write
    // stops between blocks and says where it left the receiver.
    StopSignals stops;
    view_.HoldStops(&stops);
    outcome = session_.WriteFirmware(image_, view_);
    view_.HoldStops(nullptr);
  }
  if (outcome == UpdateOutcome::Stopped) {
    Finish(StopSignals::ExitCode(view_.StopSignal()),
           StaysInBootLoader(FailureText(session_.LastFailure())), ReceiverResult::Stopped);
    return;
  }
  if (outcome == UpdateOutcome::Succeeded) {
    leaving_ = true;
    phase_ = Phase::Returning;
    report_.Step(ReceiverStep::Returning);
    deadline_ = Clock::now() + std::chrono::milliseconds(env_.return_wait_ms);
    return;
  }
  std::string reason = FailureText(session_.LastFailure());
  if (OutcomeAfterErase(outcome)) reason = StaysInBootLoader(reason);
  Finish(kExitFailed, reason, ReceiverResult::Failed);
}

void ReceiverUpdate::Returned(uint16_t code) {
  const uint32_t version = session_.AppVersion();
  report_.CameBack(version);
  report_.Result(TrFormat("Receiver back in application mode: product %s, firmware %s",
                          Hex(code).c_str(), VersionText(version).c_str()));
  // The confirmation promised the file's version: a receiver that runs
  // another one did not take the image.
  const uint32_t expected = FileVersion();
  if (version != expected) {
    Finish(kExitFailed,
           TrFormat("the receiver came back with firmware %s, not the file's %s",
                    VersionText(version).c_str(), VersionText(expected).c_str()),
           ReceiverResult::Failed);
    return;
  }
  Finish(kExitOk, "", ReceiverResult::Succeeded);
}

void ReceiverUpdate::TimeUp() {
  switch (phase_) {
    case Phase::Searching:
    case Phase::Ready:
      Finish(kExitFailed, NotFoundReason(), ReceiverResult::Failed);
      break;
    case Phase::SwitchingToBoot:
      Finish(kExitFailed, Tr("the receiver did not come back in its boot loader"),
             ReceiverResult::Failed);
      break;
    case Phase::Returning:
      report_.Result(Tr("The receiver has not come back in application mode yet."));
      Finish(kExitOk, "", ReceiverResult::Succeeded);
      break;
  }
}

std::string ReceiverUpdate::NotFoundReason() const {
  if (session_.Ids().vid == kReceiverVendorId) {
    return Tr("the receiver does not answer, or is not a supported model");
  }
  const std::string diagnosis = env_.access_diagnosis ? env_.access_diagnosis() : "";
  if (!diagnosis.empty()) return diagnosis;
  if (!port_.empty()) {
    return TrFormat("no receiver found on port %s (waited %u s)", ShownName(port_).c_str(),
                    options_.wait_seconds);
  }
  return TrFormat("no receiver found (waited %u s)", options_.wait_seconds);
}

void ReceiverUpdate::Finish(int code, const std::string& reason, ReceiverResult result) {
  exit_code_ = code;
  result_ = result;
  report_.Ended(result, reason);
}
