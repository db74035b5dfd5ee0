// The update command: the file read and checked, the receiver found and
// probed, the versions confirmed, and only then the switch to the boot
// loader, the write and the return, each a step of one receiver session.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/cli_common.h"
#include "app/receivers.h"
#include "diag/trace.h"
#include "firmware/receiver_session.h"
#include "platform/console/console_terminal.h"
#include "platform/console/stop_signals.h"
#include "res/messages.h"
#include "ui/lang.h"

namespace {

using Clock = std::chrono::steady_clock;

// The back end's device changes, waited for on the command line's thread.
class DeviceChanges : public DeviceEventTarget {
 public:
  enum : uint32_t { kNodes = 1, kArrival = 2, kRemoval = 4 };

  void PostDeviceChange(uint32_t event, uintptr_t) override {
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

  // The changes since the last call, waiting for one until `deadline`; 0
  // when none came.
  uint32_t Wait(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return pending_ != 0; });
    const uint32_t changes = pending_;
    pending_ = 0;
    return changes;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t pending_ = 0;
};

// Which of two version words is newer: by the version number, and for the
// same number a release (beta 0) after its betas, a later beta after an
// earlier one. Negative, 0 or positive as `a` is older, the same or newer.
int CompareVersions(uint32_t a, uint32_t b) {
  const auto key = [](uint32_t word) {
    const uint32_t beta = (word >> 16) & 0x7FFF;
    return (uint64_t{word & 0xFFFF} << 16) | (beta == 0 ? 0xFFFF : beta);
  };
  return key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0;
}

// The session's progress and messages on the terminal.
class TerminalView : public UpdateView {
 public:
  // The success goes to `env.out`; the question and the bar to the terminal.
  TerminalView(ConsoleTerminal& terminal, const CliEnvironment& env, const std::u16string& path)
      : terminal_(terminal), env_(env), path_(path), language_(env.ui_language) {}

  // The signals held during the write; null outside it.
  void HoldStops(const StopSignals* stops) { stops_ = stops; }
  // The signal that stopped the write.
  int StopSignal() const { return stop_signal_; }

  bool StopRequested() override {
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
      terminal_.PrintLine(
          Tr("Stopping now leaves the receiver in its boot loader until the update is run "
             "again; press Ctrl-C again to stop after this block."));
    }
    return false;
  }

  std::optional<std::u16string> ChooseFile() override { return path_; }
  bool ConfirmVersions(uint32_t file_version, uint32_t device_version) override {
    return terminal_.AskUpdate(MessageText(
        FormatVersionConfirmation(LangText(language_, kTextNewFirmware), file_version,
                                  LangText(language_, kTextCurrentIs), device_version,
                                  Utf8ToUtf16(Tr("unknown (boot loader)")))));
  }
  // The box's text is the dialog's English; the update's reason says the
  // same on the error stream, in the user's language, once.
  void ShowFileProblem(const char16_t*) override {}
  void OnStage(UpdateStage stage) override {
    // The bar counts the block that follows and stops short of 100: the
    // receiver's confirmed CRC is what completes it.
    if (stage == UpdateStage::Restarting) terminal_.DrawProgress(100);
  }
  void OnProgress(int position) override {
    terminal_.DrawProgress(position);
    if (env_.after_progress) env_.after_progress(position);
  }
  void OnSucceeded() override {
    terminal_.EndProgressLine();
    PrintTo(env_.out,
            MessageText(FormatSuccessMessage(LangText(language_, kTextUpgraded))));
  }

 private:
  ConsoleTerminal& terminal_;
  const CliEnvironment& env_;
  const std::u16string path_;
  const uint16_t language_;
  const StopSignals* stops_ = nullptr;
  bool warned_ = false;
  int stop_signal_ = 0;
};

// One update, from the search to the return, as a small state machine fed
// by what each probe of the receiver learns.
class CliUpdate {
 public:
  CliUpdate(const CliOptions& options, const CliEnvironment& env, HidPlatform& platform,
            const FileFacts& facts)
      : options_(options),
        env_(env),
        image_(facts.image),
        terminal_(env.err, env.in, env.interactive),
        view_(terminal_, env, facts.absolute),
        session_(platform) {
    terminal_.SetAssumeYes(options.yes);
    if (env.erase_wait_limit_ms != 0) session_.erase_wait_limit_ms = env.erase_wait_limit_ms;
    session_.Hid().m_NotifyWindow = &changes_;
  }

  int Run() {
    deadline_ = Clock::now() + std::chrono::seconds(options_.wait_seconds);
    if (session_.Find()) Step(session_.Probe());
    // Silence while waiting would look like a hang; a script reads the
    // reason instead, should the wait run out.
    if (!exit_code_ && phase_ == Phase::Searching && env_.interactive) {
      terminal_.PrintLine(
          TrFormat("Waiting for the receiver (up to %u s)...", options_.wait_seconds));
    }
    while (!exit_code_) {
      const uint32_t changes = changes_.Wait(deadline_);
      // A receiver that keeps coming and going must not outlast the wait.
      if (Clock::now() >= deadline_) {
        TimeUp();
        continue;
      }
      // One search for any set of changes; only an arrival is probed.
      if (changes != 0 && session_.Find() && (changes & DeviceChanges::kArrival) != 0) {
        Step(session_.Probe());
      }
    }
    return *exit_code_;
  }

 private:
  enum class Phase { Searching, SwitchingToBoot, Returning };

  void Step(ProbeResult probe) {
    const uint16_t code = ProductCodeForKind(session_.Kind());
    switch (phase_) {
      case Phase::Searching:
        if (probe == ProbeResult::AppReady) {
          Result(TrFormat("Receiver in application mode: product %s, firmware %s",
                          Hex(code).c_str(), VersionText(session_.AppVersion()).c_str()));
          // Leaving the receiver in its boot loader for a file it would
          // refuse, or for a user who declines, helps nobody: both are
          // settled before the switch.
          if (image_.Header().firmware_type != code) {
            Finish(kExitFailed,
                   TrFormat("the firmware file is for product %s, the receiver is product %s",
                            Hex(image_.Header().firmware_type).c_str(), Hex(code).c_str()));
            return;
          }
          if (!Confirm()) return;
          terminal_.PrintLine(Tr("Switching the receiver to its boot loader..."));
          phase_ = Phase::SwitchingToBoot;
          deadline_ = Clock::now() + std::chrono::seconds(options_.wait_seconds);
          session_.SwitchToBootLoader();
        } else if (probe == ProbeResult::BootReady) {
          // Found in its boot loader: its version cannot be read there, and
          // a decline leaves it there, as it was found.
          if (!TypeMatches(code) || !Confirm(/*in_boot_loader=*/true)) return;
          Write();
        }
        return;
      case Phase::SwitchingToBoot:
        if (probe == ProbeResult::BootReady && TypeMatches(code)) Write();
        return;
      case Phase::Returning:
        if (probe == ProbeResult::AppReady) {
          Returned(code);
        } else if (probe == ProbeResult::BootReady) {
          Finish(kExitFailed,
                 Tr("the receiver restarted in its boot loader, not in the new firmware"));
        }
        return;
    }
  }

  bool TypeMatches(uint16_t code) {
    if (image_.Header().firmware_type == code) return true;
    Finish(kExitFailed, DescribeUpdateOutcome(UpdateOutcome::WrongType));
    return false;
  }

  bool Confirm(bool in_boot_loader = false) {
    // Only a version read in application mode can be compared; one found in
    // its boot loader has none to compare with.
    const uint32_t file = image_.Header().version & 0x7FFFFFFF;
    const uint32_t device = session_.AppVersion();
    const int order = in_boot_loader ? 1 : CompareVersions(file, device);
    if (order < 0) {
      if (options_.yes && !options_.allow_older) {
        Finish(kExitFailed,
               TrFormat("the file's firmware %s is older than the receiver's %s; give "
                        "--allow-older to write it",
                        VersionText(file).c_str(), VersionText(device).c_str()));
        return false;
      }
      terminal_.PrintLine(TrFormat("The file's firmware %s is older than the receiver's %s.",
                                   VersionText(file).c_str(), VersionText(device).c_str()));
    } else if (order == 0) {
      if (options_.yes && !options_.allow_reinstall) {
        Finish(kExitFailed, TrFormat("the receiver already runs firmware %s; give "
                                     "--allow-reinstall to write it again",
                                     VersionText(device).c_str()));
        return false;
      }
      terminal_.PrintLine(
          TrFormat("The receiver already runs firmware %s, the same as the file's.",
                   VersionText(device).c_str()));
    }
    if (view_.ConfirmVersions(image_.Header().version, session_.AppVersion())) return true;
    const char* declined = DescribeUpdateOutcome(UpdateOutcome::Declined);
    Finish(kExitFailed, in_boot_loader ? StaysInBootLoader(declined) : std::string(declined));
    return false;
  }

  static std::string StaysInBootLoader(const std::string& reason) {
    return TrFormat("%s; the receiver stays in its boot loader, run the update again",
                    reason.c_str());
  }

  void Write() {
    // A dialog's user takes a moment between the probe and the write; here
    // the write follows at once. An answer to a product-code query asked
    // again may still be on its way: let it come, so that the write's own
    // opening of the receiver drops it instead of its first single read
    // taking it for the zone's answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(kChannelReadTimeoutMs));
    UpdateOutcome outcome;
    {
      // From here a signal no longer ends the program at once: the write
      // stops between blocks and says where it left the receiver.
      StopSignals stops;
      view_.HoldStops(&stops);
      outcome = session_.WriteFirmware(image_, view_);
      view_.HoldStops(nullptr);
    }
    if (outcome == UpdateOutcome::Stopped) {
      Finish(StopSignals::ExitCode(view_.StopSignal()),
             StaysInBootLoader(FailureText(session_.LastFailure())));
      return;
    }
    if (outcome == UpdateOutcome::Succeeded) {
      phase_ = Phase::Returning;
      deadline_ = Clock::now() + std::chrono::milliseconds(env_.return_wait_ms);
      return;
    }
    std::string reason = FailureText(session_.LastFailure());
    if (OutcomeAfterErase(outcome)) reason = StaysInBootLoader(reason);
    Finish(kExitFailed, reason);
  }

  void Returned(uint16_t code) {
    const uint32_t version = session_.AppVersion();
    Result(TrFormat("Receiver back in application mode: product %s, firmware %s",
                    Hex(code).c_str(), VersionText(version).c_str()));
    // The confirmation promised the file's version: a receiver that runs
    // another one did not take the image.
    const uint32_t expected = image_.Header().version & 0x7FFFFFFF;
    if (version != expected) {
      Finish(kExitFailed, TrFormat("the receiver came back with firmware %s, not the file's %s",
                                   VersionText(version).c_str(), VersionText(expected).c_str()));
      return;
    }
    Finish(kExitOk, "");
  }

  void TimeUp() {
    switch (phase_) {
      case Phase::Searching: Finish(kExitFailed, NotFoundReason()); break;
      case Phase::SwitchingToBoot:
        Finish(kExitFailed, Tr("the receiver did not come back in its boot loader"));
        break;
      case Phase::Returning:
        Result(Tr("The receiver has not come back in application mode yet."));
        Finish(kExitOk, "");
        break;
    }
  }

  std::string NotFoundReason() const {
    if (session_.Ids().vid == kReceiverVendorId) {
      return Tr("the receiver does not answer, or is not a supported model");
    }
    const std::string diagnosis = env_.access_diagnosis ? env_.access_diagnosis() : "";
    if (!diagnosis.empty()) return diagnosis;
    if (!options_.port.empty()) {
      return TrFormat("no receiver found on port %s (waited %u s)", ShownName(options_.port).c_str(),
                      options_.wait_seconds);
    }
    return TrFormat("no receiver found (waited %u s)", options_.wait_seconds);
  }

  // A result goes to standard output; the terminal (questions, progress)
  // is on the error stream, and its bar's line is ended first.
  void Result(const std::string& line) {
    terminal_.EndProgressLine();
    PrintTo(env_.out, line);
  }

  void Finish(int code, const std::string& reason) {
    exit_code_ = code;
    if (!reason.empty()) {
      terminal_.EndProgressLine();
      Fail(env_, reason);
    }
  }

  const CliOptions& options_;
  const CliEnvironment& env_;
  const FirmwareImage& image_;
  ConsoleTerminal terminal_;
  TerminalView view_;
  DeviceChanges changes_;
  ReceiverSession session_;
  Phase phase_ = Phase::Searching;
  Clock::time_point deadline_;
  std::optional<int> exit_code_;
};

}  // namespace

std::string FailureText(const UpdateFailure& failure) {
  std::string text = DescribeUpdateOutcome(failure.outcome);
  if (failure.outcome == UpdateOutcome::Stopped) {
    return TrFormat("%s (after block %u of %u)", text.c_str(),
                    static_cast<unsigned>(failure.block), static_cast<unsigned>(failure.blocks));
  }
  const bool block = failure.outcome == UpdateOutcome::WriteFailed && failure.blocks != 0;
  if (block && !failure.system_error.empty()) {
    return TrFormat("%s (block %u of %u: %s)", text.c_str(), static_cast<unsigned>(failure.block),
                    static_cast<unsigned>(failure.blocks), failure.system_error.c_str());
  }
  if (block) {
    return TrFormat("%s (block %u of %u)", text.c_str(), static_cast<unsigned>(failure.block),
                    static_cast<unsigned>(failure.blocks));
  }
  if (!failure.system_error.empty()) {
    return TrFormat("%s (%s)", text.c_str(), failure.system_error.c_str());
  }
  return text;
}

int RunUpdate(const CliOptions& options, HidPlatform& platform, const CliEnvironment& env) {
  // Everything that needs no receiver is checked before it is touched, with
  // the rules the update applies again later: nothing here may leave a
  // receiver in its boot loader for a run that was bound to stop.
  if (!options.yes && env.in == nullptr) {
    Fail(env, Tr("no terminal to confirm the versions on; give --yes to confirm without asking"));
    return kExitUsage;
  }
  const FileFacts facts = ReadFacts(options.file);
  if (!facts.error.empty()) {
    Fail(env, facts.error);
    return kExitFailed;
  }
  const FirmwareImage& image = facts.image;
  switch (image.Verdict()) {
    case ImageVerdict::Ok: break;
    case ImageVerdict::TooShortForHeader:
      Fail(env, TrFormat("%s is too short for a firmware header", ShownName(options.file).c_str()));
      return kExitFailed;
    case ImageVerdict::UnsupportedType:
      Fail(env, TrFormat("the firmware file is for product %s, which no supported receiver has",
                         Hex(image.Header().firmware_type).c_str()));
      return kExitFailed;
    default:
      Fail(env, DescribeUpdateOutcome(OutcomeForImageCheck(image.Check(std::nullopt))));
      return kExitFailed;
  }
  PrintTo(env.out, TrFormat("Firmware file %s: version %s, for product %s",
                            ShownName(options.file).c_str(),
                            VersionText(image.Header().version).c_str(),
                            Hex(image.Header().firmware_type).c_str()));

  // With a port chosen the search sees that port's interfaces alone, in
  // both of the receiver's modes. Without one, taking the first of several
  // receivers could update the wrong one: refuse and name them.
  std::optional<PortFilteredHidPlatform> on_port;
  if (!options.port.empty()) {
    on_port.emplace(platform, options.port, env.port_of);
  } else if (const std::vector<ReceiverEntry> present = FindReceivers(platform, env.port_of);
             present.size() > 1) {
    Fail(env, TrFormat("%s receivers are present; choose one with --port PORT:",
                       std::to_string(present.size()).c_str()));
    for (const ReceiverEntry& r : present) {
      PrintTo(env.err, "  " + ShownName(r.node) +
                           TrFormat("  port %s", r.port.empty() ? Tr("(unknown)")
                                                                : ShownName(r.port).c_str()));
    }
    return kExitFailed;
  }
  HidPlatform& target = on_port ? static_cast<HidPlatform&>(*on_port) : platform;
  CliUpdate update(options, env, target, facts);
  return update.Run();
}
