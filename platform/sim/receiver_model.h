// A model of the game-controller receiver, on its own side of the wire: it
// takes output reports as a host hands them over and answers with input
// reports, in application mode and in boot mode, with an application-zone
// flash behind the boot loader. It knows nothing of the transport: a
// ReceiverHost carries its reports and its appearances on the bus (the
// simulated HID bus in tests and the demo; a kernel bridge elsewhere).
//
// Timing is real: re-enumeration, slow erases, late answers, the unrelated
// input stream and USB pacing run on a small scheduler thread owned by the
// model. Answers due at once are delivered synchronously, from inside
// OnOutputReport, so tests that need no timing are deterministic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "wire/receiver_wire.h"

// Bytes of a fixed pseudo-random pattern, the same for the same seed and
// never all 0xFF, so an erase or a wrong block shows: the simulated flash's
// old contents and the images of demos, benchmarks and tests.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);

enum class ReceiverMode { Application, Boot };

inline constexpr uint16_t kSimReceiverVendorId = kReceiverVendorId;
inline constexpr uint16_t kSimAppProductId = kAppModeProductId;
inline constexpr uint16_t kSimBootProductId = kBootModeProductId;

// Report IDs and sizes as the host sees them (report-ID byte first).
inline constexpr uint8_t kSimAppInputReportId = kAppReplyReportId;
inline constexpr uint8_t kSimAppOutputReportId = 0x81;
inline constexpr uint8_t kSimControllerReportId = 0x01;  // the unrelated input stream
inline constexpr size_t kSimInputReportSize = 65;
inline constexpr size_t kSimAppOutputReportSize = 64;
inline constexpr size_t kSimBootOutputReportSize = 65;

struct ReceiverConfig {
  uint16_t product_code = 0x600A;       // or 0x6011
  uint32_t app_version = 0x000000D2;    // version word answered in application mode (2.10)
  // Version word after a reset that follows a verified update (an erase, then
  // a CRC-check request whose checksum matched the zone); unset keeps the
  // version. The image carries no version of its own, so it is configured.
  std::optional<uint32_t> next_version;
  uint32_t app_zone_addr = 0x4000;      // zone-info word 0
  uint32_t erase_unit_size = 0x400;     // zone-info word 3
  uint32_t zone_size = 0x10000;         // bytes of application-zone flash kept
  // Zone contents at power-up; empty: a deterministic "old firmware" pattern
  // (never all 0xFF, so an erase is visible). Cut or padded with 0xFF to
  // zone_size.
  std::vector<uint8_t> initial_zone;
  ReceiverMode start_mode = ReceiverMode::Application;
  uint32_t reenumerate_delay_ms = 20;   // off the bus between a mode change and coming back
  uint32_t erase_time_ms = 0;           // how long CMD_ERASE takes before its answer
  // The boot loader answers its restart and the receiver leaves the bus, but
  // never comes back (a firmware that hangs before its USB starts): gone
  // until it is plugged in again.
  bool never_back = false;
  // Application mode: a controller's input report (report ID 0x01) every N
  // ms, as a receiver also carrying a controller's input sends; 0 = never.
  uint32_t unrelated_input_interval_ms = 0;
  // One report per millisecond in each direction, as over a full-speed USB
  // interrupt endpoint (for benchmarks): a report takes the current frame
  // when it is free, its reply the next one. Off: answers come at once.
  bool usb_pacing = false;
  // Off: OutputLog stays empty, so a long run does not grow with the image.
  bool keep_output_log = true;
  // Off: the model starts no scheduler thread, and whoever drives it runs
  // what falls due (RunDue, at NextDue) on its one thread: a web page has no
  // other.
  bool scheduler_thread = true;
};

// The transport's side: implemented by whatever carries the model's reports.
// The model calls it from the thread that handed it a report or from its
// scheduler thread, never two at a time, and holds its own lock meanwhile:
// an implementation must not call back into the model from these.
class ReceiverHost {
 public:
  virtual ~ReceiverHost() = default;
  // One input report, report-ID byte first (0x00 in boot mode), 65 bytes.
  virtual void DeliverInput(const uint8_t* report, size_t n) = 0;
  // The device disappears from the bus.
  virtual void LeaveBus() = 0;
  // The device (re)appears with the IDs of that mode.
  virtual void JoinBus(ReceiverMode mode) = 0;
};

// What a fault does to the commands it applies to.
enum class FaultAction {
  Silent,          // the command is ignored: not carried out, not answered
  Late,            // carried out, answered delay_ms later (a switch: the receiver
                   // stays listed for delay_ms, then restarts)
  WrongCmdParams,  // answered with cmd_params = value (another command's reply)
  WrongLeadByte,   // answered with leading byte = value (boot 0, application 2)
  WrongType,       // answered with type byte = value (boot 5, application 4)
  WrongCmd,        // answered with cmd = value (boot 0, application 4)
  CorruptCrc,      // CMD_CHECK_CRC answered with its CRC XOR value (1 when value is 0)
  Disappear,       // the receiver leaves the bus on receiving the command,
                   // and comes back in the same mode after delay_ms (0: stays away)
};

inline constexpr int kAnyCommand = -1;

// A fault on demand. It is triggered by the from_nth command whose code is
// `code` (or by the from_nth command of any code), and then applies to that
// command and to the following matching ones, or to every later command when
// any_code_after is set, `times` commands in all (0: no end).
struct ReceiverFault {
  FaultAction action = FaultAction::Silent;
  int code = kAnyCommand;
  uint32_t from_nth = 1;
  uint32_t times = 0;
  bool any_code_after = false;
  uint32_t delay_ms = 0;
  uint16_t value = 0;
};

class ReceiverModel {
 public:
  // Starts off the bus; PlugIn puts it on in config.start_mode.
  ReceiverModel(ReceiverConfig config, ReceiverHost& host);
  // Stops the scheduler (pending answers and re-enumerations are dropped)
  // and leaves the bus.
  ~ReceiverModel();
  ReceiverModel(const ReceiverModel&) = delete;
  ReceiverModel& operator=(const ReceiverModel&) = delete;

  // One output report as the host handed it over, report-ID byte first.
  // False when the report does not fit the current mode's report (ID 0x81
  // and 64 bytes in application mode, ID 0x00 and 65 bytes in boot mode) or
  // the receiver is off the bus: a host then refuses the write.
  bool OnOutputReport(const uint8_t* report, size_t n);

  // Plugging in and pulling out. The first PlugIn joins in
  // config.start_mode; later ones power up as a receiver does: in application
  // mode while the application is intact (never erased, or erased and then
  // verified by a CRC-check request), in boot mode otherwise. Unplug cancels
  // pending answers and any coming back.
  void PlugIn();
  void Unplug();

  ReceiverMode Mode() const;
  bool OnBus() const;
  uint16_t ProductId() const;  // 0x3109 or 0x3208, by mode
  uint32_t Version() const;
  // Waits until the receiver is on the bus in `mode`; false after timeout_ms.
  bool WaitForBus(ReceiverMode mode, uint32_t timeout_ms) const;

  // The application-zone flash (erased bytes are 0xFF).
  std::vector<uint8_t> Zone() const;
  // True once a CRC-check request's checksum matched the zone after the last
  // erase: the application that a reset starts is the new one.
  bool UpdateVerified() const;
  uint32_t Erases() const;  // CMD_ERASE requests carried out

  // Commands received (well-formed reports of the current mode) per code,
  // counted whether or not a fault or a check then dropped them.
  uint32_t CommandCount(uint16_t code) const;
  // Commands refused by the receiver's own checks (bad CRC, out of range,
  // unknown code or type, report that fits no report of the mode).
  uint32_t Refused() const;
  // Every output report handed to OnOutputReport, bytes exactly as given.
  std::vector<std::vector<uint8_t>> OutputLog() const;
  void ClearOutputLog();

  void AddFault(const ReceiverFault& fault);
  void ClearFaults();
  void SetNextVersion(std::optional<uint32_t> version);

  ReceiverConfig Config() const;

  // Without a scheduler thread: runs what has fallen due, and tells when the
  // next task falls due (none: empty).
  void RunDue();
  std::optional<std::chrono::steady_clock::time_point> NextDue() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    Clock::time_point due;
    uint64_t seq;
    std::function<void()> run;  // runs with mutex_ held
    bool operator>(const Task& other) const {
      return due != other.due ? due > other.due : seq > other.seq;
    }
  };
  struct ActiveFault {
    ReceiverFault fault;
    uint32_t matched = 0;  // matching commands seen so far
    uint32_t applied = 0;
    bool triggered = false;
  };
  // The faults that apply to one command, merged.
  struct Applied {
    bool silent = false;
    bool disappear = false;
    uint32_t disappear_back_ms = 0;
    uint32_t late_ms = 0;
    std::optional<uint16_t> cmd_params, lead, type, cmd;
    std::optional<uint16_t> crc_xor;
  };

  void SchedulerLoop();
  void Schedule(Clock::time_point due, std::function<void()> run);
  Applied MatchFaults(uint16_t code);

  void HandleApp(const uint8_t* payload, const Applied& faults);
  void HandleBoot(const uint8_t* payload, const Applied& faults);
  // Builds a reply input report (report-ID byte first) with the fault's
  // header changes and hands it on, at once or later; then runs `after`.
  void Answer(uint16_t code, const uint8_t* data, size_t data_len, uint32_t delay_ms,
              const Applied& faults, std::function<void()> after = nullptr);
  void Deliver(const std::vector<uint8_t>& report);
  void Join(ReceiverMode mode);
  void Leave();
  // Comes back in `mode` after delay_ms unless something else happens first.
  void RejoinLater(ReceiverMode mode, uint32_t delay_ms);
  void StartUnrelatedStream();
  // USB frames are counted on a fixed grid from the model's start, as a host
  // controller counts them, so a late wake-up of the model's threads delays
  // no later frame.
  uint64_t FrameAt(Clock::time_point t) const;
  Clock::time_point FrameStart(uint64_t frame) const;
  Clock::time_point NextInputSlot(Clock::time_point earliest);

  ReceiverConfig config_;
  ReceiverHost& host_;

  mutable std::mutex mutex_;
  mutable std::condition_variable bus_changed_;
  std::condition_variable tasks_changed_;
  std::priority_queue<Task, std::vector<Task>, std::greater<Task>> tasks_;
  uint64_t task_seq_ = 0;
  bool stopping_ = false;

  ReceiverMode mode_;
  bool on_bus_ = false;
  uint64_t epoch_ = 0;  // changes on every leave and join; stale tasks see it
  uint32_t version_;
  std::vector<uint8_t> zone_;
  bool app_intact_;                // what a power-up starts
  bool powered_before_ = false;
  bool erased_ = false;            // the zone was erased since power-on of the model
  bool update_verified_ = false;
  uint32_t erases_ = 0;
  uint32_t refused_ = 0;
  uint32_t controller_counter_ = 0;
  std::map<uint16_t, uint32_t> command_counts_;
  std::vector<std::vector<uint8_t>> output_log_;
  std::vector<ActiveFault> faults_;
  // Answers go out in the order of their commands: an answer never overtakes
  // one still pending.
  Clock::time_point last_answer_due_{};
  Clock::time_point frame_origin_;
  uint64_t next_in_frame_ = 0;   // first frame free for an input report
  uint64_t next_out_frame_ = 0;  // first frame free for an output report

  std::thread scheduler_;  // last: starts after everything above exists
};
