// One receiver's update on the command line, from the search to the return,
// as a small state machine fed by what each probe of the receiver learns.
// It runs in two halves with the confirmation between them, so that an
// update of several receivers asks once for all of them: `Prepare` finds
// and probes the receiver (nothing is touched), `Proceed` switches it into
// its boot loader, writes it and waits for its return. It is the listener
// of its lifecycle and session, and says what it hears in its row of the
// run's board (one receiver's lines, the board, plain lines or JSON). Each
// object owns its session and its device changes, so several may run at
// once, each on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/cli_board.h"
#include "firmware/firmware_image.h"
#include "firmware/receiver_session.h"
#include "firmware/update_lifecycle.h"
#include "firmware/update_result.h"

class StopSignals;

// The device changes of a back end, waited for on an update's thread.
class DeviceChanges : public DeviceEventTarget {
 public:
  void PostDeviceChange(uint32_t event, uintptr_t) override;
  // The changes (UpdateLifecycle::kChange* bits) since the last call,
  // waiting for one until `deadline`, and no longer than a stop may take to
  // be answered (a signal cannot wake it); 0 when none came.
  uint32_t Wait(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t pending_ = 0;
};

// The signal a run is asked to stop by: SIGTERM or SIGHUP, or a Ctrl-C
// beyond the `answered` ones (those the write warned about and went on
// after); 0: none.
int StopAsked(const StopSignals* stops, int answered = 0);

class ReceiverUpdate : private UpdateListener {
 public:
  using Clock = std::chrono::steady_clock;

  // `platform` shows the receiver on `port` alone (a port filter), or the
  // only one when `port` is "". What it hears goes to `row` of `board`.
  // With `skip_other_products` a receiver of another product than the
  // file's ends Skipped instead of Failed.
  ReceiverUpdate(const CliOptions& options, const CliEnvironment& env, HidPlatform& platform,
                 std::string port, const FirmwareImage& image, Board& board, size_t row,
                 bool skip_other_products = false);
  ReceiverUpdate(const ReceiverUpdate&) = delete;
  ReceiverUpdate& operator=(const ReceiverUpdate&) = delete;

  // Waits for the receiver and probes it until it is ready to be written
  // with the file (in either mode): true then; false when it ended
  // (not found, no answer, another product, another updater's).
  bool Prepare();
  // Ready: found in its boot loader, where its version cannot be read.
  bool InBootLoader() const { return lifecycle_.FoundInBootLoader(); }
  uint16_t ProductCode() const;
  // The port followed, or for the only receiver the port it was found on
  // ("" when the back end cannot tell).
  std::string Port();
  // The version read in application mode; after the return, the new one.
  uint32_t AppVersion() const { return session_.AppVersion(); }
  uint32_t FileVersion() const { return image_.Version().ReportedWord(); }
  // What the version rules decide for this receiver.
  VersionDecision Versions() const;
  // The version rules with --yes: a receiver not to be written (a file
  // older than its firmware, or the same, not allowed) is refused here, and
  // true returned. Without --yes, the note to show beside the question for
  // such a file goes to `note`.
  bool RefuseByVersions(std::string* note);
  // Ends a ready update before the receiver is touched: declined, or
  // stopped when a stop came while it was asked.
  void Decline();
  // Ends it untouched as `code` (older, same, would-update...) says; how it
  // counts is the table's.
  void Refuse(ResultCode code, const std::string& reason);

  // After the confirmation: the switch (or the write at once for a
  // receiver found in its boot loader), the write and the return.
  void Proceed();
  // The stop signals, held from before the search: every wait then ends
  // soon after a stop, the update stops before its switch, before its erase
  // or after its current block, and says where it left the receiver.
  void ShareStops(const StopSignals* stops) { shared_stops_ = stops; }

  ReceiverResult Result() const { return result_; }
  // How it ended; nullopt while it runs.
  std::optional<ResultCode> Code() const { return result_code_; }
  // It ended with the receiver in its boot loader (found there and left,
  // stopped, or a write that failed): it needs the update run again.
  bool LeftInBootLoader() const { return lifecycle_.LeftInBootLoader(); }
  int ExitCode() const { return exit_code_.value_or(kExitFailed); }

 private:
  // UpdateListener: the cycle's events and the write's stages and
  // progress, to the row; the write's stop question answered from the
  // signals.
  void OnSwitching() override { Step(ReceiverStep::Switching); }
  void OnWritten() override { Step(ReceiverStep::Returning); }
  void OnRestartUnwritten() override { Step(ReceiverStep::Returning); }
  void OnBack(uint32_t version) override;
  void OnBusy(uint32_t holder_pid) override { busy_pid_ = holder_pid; }
  void OnLockProblem(const std::string& problem) override;
  void OnEnded(LifecycleEnd end) override;
  void OnStage(UpdateStage stage) override;
  void OnProgress(int position) override;
  bool StopRequested() override;

  // A step to the row, then to the tests' hook.
  void Step(ReceiverStep step);
  // What the probe learnt, to the row.
  void Probed();
  // "Receiver in application mode: product 0x600A, firmware 2.10".
  void SayFound();
  // `reason`, with where the lifecycle last saw the receiver.
  std::string WhereLeft(const std::string& reason) const;

  // Waits for device changes and looks at the receiver until the update
  // ends or leaves `phase`.
  void Follow(LifecyclePhase phase);
  void Write();
  // The reason the command line gives for `end` (empty for a success);
  // `code` becomes NoAccess where a receiver is there but not to be opened.
  std::string ReasonOf(LifecycleEnd end, ResultCode* code);
  std::string NotFoundReason(ResultCode* code);
  // Ends it as `code` says; `skipped` counts a refusal as no failure; a
  // stop exits with its signal's status.
  void Finish(ResultCode code, const std::string& reason, bool skipped = false);

  const CliOptions& options_;
  const CliEnvironment& env_;
  const FirmwareImage& image_;
  Board& board_;
  const size_t row_;
  const std::string port_;
  const bool skip_other_products_;
  DeviceChanges changes_;
  ReceiverSession session_;
  UpdateLifecycle lifecycle_;
  const StopSignals* shared_stops_ = nullptr;
  int interrupts_answered_ = 0;  // Ctrl-Cs the write heard and went on after
  // The write: the erase has begun (a first Ctrl-C then only warns), and
  // the warning was given.
  bool erasing_ = false;
  bool warned_ = false;
  bool proceeding_ = false;
  uint32_t busy_pid_ = 0;
  int stop_signal_ = 0;
  std::string refusal_;
  ResultCode refusal_code_ = ResultCode::Refused;
  std::optional<ResultCode> result_code_;
  std::optional<int> exit_code_;
  ReceiverResult result_ = ReceiverResult::Running;
};

// "...; the receiver stays in its boot loader, run the update again".
std::string StaysInBootLoader(const std::string& reason);
// "Waiting for the receiver (up to 30 s)...", said while a search waits on
// a terminal.
std::string WaitingForReceiver(uint32_t seconds);

struct FileFacts;
struct ReceiverEntry;
// Updates the receivers chosen (--all, each --port, or the one present or
// on --port), each on its own thread, with the file already read and
// checked; `present`: the receivers the choice of one saw.
int RunUpdateMany(const CliOptions& options, HidPlatform& platform, const CliEnvironment& env,
                  const FileFacts& facts, const std::vector<ReceiverEntry>& present);
