/*
 * Simulates a receiver as a state machine driven by two sources: calls from the host and timed
 * tasks in one queue ordered by due time. OnOutputReport checks a report against the current mode,
 * runs its code through MatchFaults and lets HandleApp or HandleBoot change the state and call
 * Answer, which delivers the reply at once or queues it. Apart from SchedulerLoop, the private
 * methods expect their caller to hold mutex_. Outdated tasks stay queued: each captures epoch_ and
 * does nothing if a leave, join or unplug has changed it since. The model starts off the bus, so
 * PlugIn must precede the first command.
 */
#include "platform/sim/receiver_model.h"

#include <algorithm>
#include <cstring>

#include "wire/receiver_wire.h"

namespace {
constexpr auto kUsbFrame = std::chrono::milliseconds(1);

std::chrono::milliseconds Ms(uint32_t ms) { return std::chrono::milliseconds(ms); }
}  // namespace

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a linear congruential generator repeat with
    // short periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

ReceiverModel::ReceiverModel(ReceiverConfig config, ReceiverHost& host)
    : config_(std::move(config)),
      host_(host),
      mode_(config_.start_mode),
      version_(config_.app_version),
      app_intact_(config_.start_mode == ReceiverMode::Application),
      frame_origin_(Clock::now()) {
  // CMD_ERASE divides by the unit size, so zero must not get through; a unit of 1 erases exactly
  // the requested range.
  if (config_.erase_unit_size == 0) config_.erase_unit_size = 1;
  if (config_.initial_zone.empty()) {
    zone_ = PatternBytes(config_.zone_size, 0x2F6B1D09u);  // old firmware, not all 0xFF
  } else {
    zone_ = config_.initial_zone;
    zone_.resize(config_.zone_size, 0xFF);
  }
  // Started last, because the loop locks mutex_ and reads the queue straight away.
  if (config_.scheduler_thread) scheduler_ = std::thread([this] { SchedulerLoop(); });
}

// The flag is set under the lock so that the scheduler cannot miss it between testing stopping_
// and starting to wait. The join happens with the lock released, since the loop needs mutex_ to
// wake up and finish. Once the thread has gone, Leave can tell the host without a task running
// beside it.
ReceiverModel::~ReceiverModel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  tasks_changed_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  ++epoch_;
  Leave();
}

// Holds mutex_ except while waiting, so tasks run under the lock. After each wake-up it starts
// again from the top, because the wake-up may mean shutdown, a newly queued earlier task or
// nothing at all.
void ReceiverModel::SchedulerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      tasks_changed_.wait(lock);
      continue;
    }
    const Clock::time_point due = tasks_.top().due;
    if (Clock::now() < due) {
      tasks_changed_.wait_until(lock, due);
      continue;
    }
    // The task is copied and popped before it runs, since running it may push new tasks and
    // reorder the queue.
    Task task = tasks_.top();
    tasks_.pop();
    task.run();
  }
}

// The clock is read again for each task, so a task queued by another one also runs in this call if
// it is already due.
void ReceiverModel::RunDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!tasks_.empty() && tasks_.top().due <= Clock::now()) {
    Task task = tasks_.top();
    tasks_.pop();
    task.run();
  }
}

// The time may already have passed, and may belong to a task that a changed epoch has made stale:
// such tasks leave the queue only when they fall due.
std::optional<ReceiverModel::Clock::time_point> ReceiverModel::NextDue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tasks_.empty()) return std::nullopt;
  return tasks_.top().due;
}

// The sequence number keeps tasks with equal due times in the order they were queued. The
// notification is needed because the new task may be due before the one the scheduler is sleeping
// towards.
void ReceiverModel::Schedule(Clock::time_point due, std::function<void()> run) {
  tasks_.push(Task{due, task_seq_++, std::move(run)});
  tasks_changed_.notify_all();
}

// Rounds down to whole frames: 2.7 ms after the origin is frame 2. Times at or before the origin
// count as frame 0, which keeps a negative difference out of the unsigned result.
uint64_t ReceiverModel::FrameAt(Clock::time_point t) const {
  return t <= frame_origin_ ? 0 : static_cast<uint64_t>((t - frame_origin_) / kUsbFrame);
}

ReceiverModel::Clock::time_point ReceiverModel::FrameStart(uint64_t frame) const {
  return frame_origin_ + frame * kUsbFrame;
}

// An input report goes at the start of the first free frame after
// `earliest`: a reply never shares its request's frame.
ReceiverModel::Clock::time_point ReceiverModel::NextInputSlot(Clock::time_point earliest) {
  // With `earliest` in frame 5 and nothing reserved beyond it, the report gets frame 6 and
  // next_in_frame_ becomes 7; a second call for the same time then gets frame 7.
  const uint64_t frame = std::max(FrameAt(earliest) + 1, next_in_frame_);
  next_in_frame_ = frame + 1;
  return FrameStart(frame);
}

// --- the bus ----------------------------------------------------------------

void ReceiverModel::Join(ReceiverMode mode) {
  if (on_bus_) return;
  mode_ = mode;
  on_bus_ = true;
  ++epoch_;
  // Answers from the previous stay on the bus are stale by now, so their due times must not hold
  // back the first answers of this one.
  last_answer_due_ = {};
  if (mode == ReceiverMode::Application && update_verified_ && config_.next_version) {
    version_ = *config_.next_version;
  }
  host_.JoinBus(mode);
  bus_changed_.notify_all();
  if (mode == ReceiverMode::Application && config_.unrelated_input_interval_ms != 0) {
    // Comes after the epoch change above, so that the stream captures the epoch of this stay.
    StartUnrelatedStream();
  }
}

void ReceiverModel::Leave() {
  if (!on_bus_) return;
  on_bus_ = false;
  ++epoch_;
  host_.LeaveBus();
  bus_changed_.notify_all();
}

void ReceiverModel::PlugIn() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on_bus_) return;
  ++epoch_;  // a coming-back still pending is overtaken
  // Powering up starts the application when it is intact, the boot loader
  // otherwise; the very first time, the configured mode.
  const ReceiverMode mode = !powered_before_ ? config_.start_mode
                            : app_intact_    ? ReceiverMode::Application
                                             : ReceiverMode::Boot;
  powered_before_ = true;
  Join(mode);
}

// The epoch is raised here as well as in Leave, because Leave returns early when the receiver is
// already off the bus, and a pending rejoin must be cancelled in that case too.
void ReceiverModel::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++epoch_;  // cancels answers in flight and any coming back
  Leave();
}

// Call it after Leave, not before: it captures the current epoch, and the change made by a later
// Leave would cancel the rejoin.
void ReceiverModel::RejoinLater(ReceiverMode mode, uint32_t delay_ms) {
  const uint64_t epoch = epoch_;
  Schedule(Clock::now() + Ms(delay_ms), [this, epoch, mode] {
    if (epoch_ == epoch) Join(mode);
  });
}

void ReceiverModel::StartUnrelatedStream() {
  const uint64_t epoch = epoch_;
  Clock::time_point due = Clock::now() + Ms(config_.unrelated_input_interval_ms);
  // Controller reports reserve frames from the same counter as replies, so with pacing on the two
  // compete for input slots.
  if (config_.usb_pacing) due = NextInputSlot(due);
  Schedule(due, [this, epoch] {
    if (epoch_ != epoch || !on_bus_ || mode_ != ReceiverMode::Application) return;
    std::vector<uint8_t> report(kSimInputReportSize, 0);
    report[0] = kSimControllerReportId;
    // Sticks centred, a counter in the buttons: plausible and never a reply.
    report[1] = 0x80;
    report[2] = 0x80;
    report[3] = 0x80;
    report[4] = 0x80;
    StoreLe32(&report[5], controller_counter_++);
    Deliver(report);
    // The epoch is unchanged here, so the stream carries on.
    StartUnrelatedStream();
  });
}

// Runs with mutex_ held, on the thread that called OnOutputReport or on the one running due tasks.
void ReceiverModel::Deliver(const std::vector<uint8_t>& report) {
  if (!on_bus_) return;
  host_.DeliverInput(report.data(), report.size());
}

// --- commands ----------------------------------------------------------------

bool ReceiverModel::OnOutputReport(const uint8_t* report, size_t n) {
  if (config_.usb_pacing) {
    // One OUT transaction per frame: the write is taken in the current frame
    // when it is free, at the start of the next free one otherwise.
    Clock::time_point slot;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Two writes during frame 10 get frames 10 and 11: the first slot has already begun and
      // needs no sleep, while the second waits for frame 11 to start. The sleep happens outside
      // the lock so that due input reports can still go out meanwhile.
      const uint64_t frame = std::max(FrameAt(Clock::now()), next_out_frame_);
      next_out_frame_ = frame + 1;
      slot = FrameStart(frame);
    }
    if (slot > Clock::now()) std::this_thread::sleep_until(slot);
  }

  std::lock_guard<std::mutex> lock(mutex_);
  // Logged before any check, so refused reports and those sent while off the bus appear too.
  if (config_.keep_output_log) output_log_.emplace_back(report, report + n);
  if (!on_bus_) return false;

  uint8_t payload[kCommandReportSize] = {};
  if (mode_ == ReceiverMode::Application) {
    if (n != kSimAppOutputReportSize || report[0] != kSimAppOutputReportId) {
      ++refused_;
      return false;
    }
    std::memcpy(payload, report + 1, n - 1);  // the payload's last byte is not sent
  } else {
    if (n != kSimBootOutputReportSize || report[0] != 0x00) {
      ++refused_;
      return false;
    }
    std::memcpy(payload, report + 1, kCommandReportSize);
  }

  // The platform took the report; what the receiver makes of it is its own.
  const uint8_t type = mode_ == ReceiverMode::Application ? kAppCommandType : kBootCommandType;
  if (payload[0] != type) {
    ++refused_;
    return true;
  }
  const uint16_t code = LoadLe16(payload + 1);
  ++command_counts_[code];

  // Must run exactly once per command, because it advances the counters of the faults.
  const Applied faults = MatchFaults(code);
  if (faults.disappear) {
    const ReceiverMode mode = mode_;
    ++epoch_;
    Leave();
    if (faults.disappear_back_ms != 0) RejoinLater(mode, faults.disappear_back_ms);
    return true;
  }
  if (faults.silent) return true;

  if (mode_ == ReceiverMode::Application) {
    HandleApp(payload, faults);
  } else {
    HandleBoot(payload, faults);
  }
  return true;
}

// Merges the faults that apply to this command. With from_nth 2 and times 1, the first match only
// raises `matched`, the second triggers the fault and applies it, and the third is skipped because
// `applied` has reached `times`. Where several faults set the same field, the one added last wins,
// except that the longest late_ms is kept.
ReceiverModel::Applied ReceiverModel::MatchFaults(uint16_t code) {
  Applied a;
  for (ActiveFault& af : faults_) {
    const ReceiverFault& f = af.fault;
    const bool matches = (af.triggered && f.any_code_after) || f.code == kAnyCommand ||
                         f.code == static_cast<int>(code);
    if (!matches) continue;
    ++af.matched;
    if (!af.triggered) {
      if (af.matched < f.from_nth) continue;
      af.triggered = true;
    }
    if (f.times != 0 && af.applied >= f.times) continue;
    ++af.applied;
    switch (f.action) {
      case FaultAction::Silent: a.silent = true; break;
      case FaultAction::Late: a.late_ms = std::max(a.late_ms, f.delay_ms); break;
      case FaultAction::WrongCmdParams: a.cmd_params = f.value; break;
      case FaultAction::WrongLeadByte: a.lead = f.value; break;
      case FaultAction::WrongType: a.type = f.value; break;
      case FaultAction::WrongCmd: a.cmd = f.value; break;
      // XOR with 0 would leave the CRC correct, so 1 stands in for it.
      case FaultAction::CorruptCrc: a.crc_xor = f.value != 0 ? f.value : uint16_t{1}; break;
      case FaultAction::Disappear:
        a.disappear = true;
        a.disappear_back_ms = f.delay_ms;
        break;
    }
  }
  return a;
}

void ReceiverModel::HandleApp(const uint8_t* payload, const Applied& faults) {
  const uint16_t code = LoadLe16(payload + 1);
  if (code == CMD_APP_GET_PID) {
    uint8_t data[8] = {};
    StoreLe16(data, config_.product_code);
    StoreLe32(data + 4, version_);
    Answer(code, data, sizeof data, faults.late_ms, faults);
  } else if (code == CMD_ENTER_BOOT) {
    // No answer: the receiver restarts into its boot loader; late, it stays
    // listed (and answering) for a moment first, as a slow one does.
    if (faults.late_ms == 0) {
      Leave();
      RejoinLater(ReceiverMode::Boot, config_.reenumerate_delay_ms);
    } else {
      const uint64_t epoch = epoch_;
      // The receiver stays on the bus until this task runs, so commands arriving in between are
      // still handled. If it leaves the bus first, the changed epoch cancels the switch.
      Schedule(Clock::now() + Ms(faults.late_ms), [this, epoch] {
        if (epoch_ != epoch) return;
        Leave();
        RejoinLater(ReceiverMode::Boot, config_.reenumerate_delay_ms);
      });
    }
  } else {
    ++refused_;
  }
}

void ReceiverModel::HandleBoot(const uint8_t* payload, const Applied& faults) {
  const uint16_t code = LoadLe16(payload + 1);
  const uint32_t len = LoadLe32(payload + 5);
  const uint32_t size = LoadLe32(payload + 9);
  const uint32_t address = LoadLe32(payload + 13);
  const uint8_t* data = payload + kCommandDataOffset;
  // The length word packs two values: 0x12340014 means 20 data bytes with CRC 0x1234.
  const uint32_t count = len & 0xFFFFu;
  const uint16_t crc = static_cast<uint16_t>(len >> 16);
  const uint64_t zone_size = zone_.size();
  // Commands that carry a CRC of their data: a report damaged on the way is
  // refused rather than carried out.
  const auto data_crc_ok = [&] {
    // The size test must come first: count can be as high as 65535, and Crc16 would otherwise read
    // past the payload.
    return count <= size_t{kMaxCommandData} && Crc16(data, static_cast<int>(count)) == crc;
  };

  // A case that returns has handled its command; one that breaks ends at the refusal count below,
  // and the host gets no answer.
  switch (code) {
    case CMD_BOOT_GET_PID: {
      uint8_t reply[2];
      StoreLe16(reply, config_.product_code);
      Answer(code, reply, sizeof reply, faults.late_ms, faults);
      return;
    }
    case CMD_GET_ZONE_INFO: {
      uint8_t reply[16] = {};
      StoreLe32(reply, config_.app_zone_addr);
      StoreLe32(reply + 4, static_cast<uint32_t>(zone_size));
      StoreLe32(reply + 12, config_.erase_unit_size);
      Answer(code, reply, sizeof reply, faults.late_ms, faults);
      return;
    }
    case CMD_ERASE: {
      // The sum is taken in 64 bits so that a large address plus size cannot wrap round and pass.
      // Addresses are offsets into the zone, not counted from app_zone_addr.
      if (!data_crc_ok() || uint64_t{address} + size > zone_size) break;
      if (size != 0) {
        // Flash erases whole units: those that the range touches.
        const uint64_t unit = config_.erase_unit_size;
        // With a unit of 0x400, address 0x500 and size 0x400, first is 0x400 and last is 0xC00, so
        // two whole units are cleared. The min keeps the end inside a zone whose size is no
        // multiple of the unit.
        const uint64_t first = address / unit * unit;
        const uint64_t last = std::min(zone_size, (uint64_t{address} + size + unit - 1) / unit * unit);
        std::fill(zone_.begin() + static_cast<std::ptrdiff_t>(first),
                  zone_.begin() + static_cast<std::ptrdiff_t>(last), uint8_t{0xFF});
        // From here until a checksum matches, plugging in again starts the boot loader.
        app_intact_ = false;
        update_verified_ = false;
        erased_ = true;
      }
      ++erases_;
      // The flash has already changed; erase_time_ms delays only the answer.
      Answer(code, nullptr, 0, config_.erase_time_ms + faults.late_ms, faults);
      return;
    }
    case CMD_WRITE_FLASH: {
      if (!data_crc_ok() || uint64_t{address} + count > zone_size) break;
      // Programming only clears bits, as on NOR flash: a block written over
      // flash that was not erased reads back as the AND of old and new.
      for (uint32_t i = 0; i < count; ++i) zone_[address + i] &= data[i];
      Answer(code, nullptr, 0, faults.late_ms, faults);
      return;
    }
    case CMD_WRITE_FINISH:
      Answer(code, nullptr, 0, faults.late_ms, faults);
      return;
    case CMD_CHECK_CRC: {
      if (count < 20) break;
      const CrcList list = CrcList::Load(data);
      if (uint64_t{list.offset} + list.length > zone_size) break;
      uint16_t zone_crc = Crc16(zone_.data() + list.offset, static_cast<int>(list.length));
      // The word sum of the written region tells the loader that the new
      // application is whole.
      if (erased_ && list.checksum_len <= zone_size) {
        uint32_t sum = 0;
        for (uint32_t i = 0; i < list.checksum_len / 4; ++i) sum += LoadLe32(&zone_[4 * i]);
        update_verified_ = sum == list.checksum;
        app_intact_ = update_verified_;
      }
      // Applied after the checksum test, so the fault falsifies the answer but not the model's own
      // verdict on the update.
      if (faults.crc_xor) zone_crc = static_cast<uint16_t>(zone_crc ^ *faults.crc_xor);
      uint8_t reply[2];
      StoreLe16(reply, zone_crc);
      Answer(code, reply, sizeof reply, faults.late_ms, faults);
      return;
    }
    case CMD_RESET:
      // Answers, then restarts into the application.
      Answer(code, nullptr, 0, faults.late_ms, faults, [this] {
        Leave();
        // With no rejoin queued, only PlugIn brings the receiver back.
        if (!config_.never_back) {
          RejoinLater(ReceiverMode::Application, config_.reenumerate_delay_ms);
        }
      });
      return;
    default:
      break;
  }
  ++refused_;
}

void ReceiverModel::Answer(uint16_t code, const uint8_t* data, size_t data_len,
                           uint32_t delay_ms, const Applied& faults, std::function<void()> after) {
  const bool app = mode_ == ReceiverMode::Application;
  // Application replies carry report ID 2, which is their leading byte; boot
  // replies follow the unnumbered report's 0x00 with a leading byte of 0.
  std::vector<uint8_t> report(kSimInputReportSize, 0);
  uint8_t* reply = app ? report.data() : report.data() + 1;
  // Fault values are 16 bits wide; only the low byte reaches the lead and type fields.
  reply[0] = static_cast<uint8_t>(faults.lead.value_or(app ? kSimAppInputReportId : 0));
  reply[1] = static_cast<uint8_t>(faults.type.value_or(app ? kAppCommandType : kBootCommandType));
  StoreLe16(reply + 2, faults.cmd.value_or(app ? uint16_t{4} : uint16_t{0}));
  StoreLe16(reply + 4, faults.cmd_params.value_or(code));
  data_len = std::min(data_len, size_t{kMaxCommandData});
  StoreLe32(reply + 6, static_cast<uint32_t>(data_len));
  if (data_len != 0) std::memcpy(reply + kReplyDataOffset, data, data_len);

  const Clock::time_point now = Clock::now();
  // If an erase answer is due in 100 ms, a reply ready in 10 ms is moved back to the same time,
  // and the queue's sequence number then sends it second.
  Clock::time_point due = std::max(now + Ms(delay_ms), last_answer_due_);
  if (config_.usb_pacing) due = NextInputSlot(due);
  // Not reached with pacing on, since NextInputSlot returns a later frame. Here the host receives
  // the reply before OnOutputReport returns.
  if (due <= now) {
    Deliver(report);
    if (after) after();
    return;
  }
  last_answer_due_ = due;
  const uint64_t epoch = epoch_;
  Schedule(due, [this, epoch, report = std::move(report), after = std::move(after)] {
    // An answer dropped here also drops its `after` step, so a reset whose answer was cancelled
    // does not restart the receiver.
    if (epoch_ != epoch) return;
    Deliver(report);
    if (after) after();
  });
}

// --- observation ---------------------------------------------------------------

ReceiverMode ReceiverModel::Mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

bool ReceiverModel::OnBus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_bus_;
}

// Off the bus, this still gives the ID of the last mode.
uint16_t ReceiverModel::ProductId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_ == ReceiverMode::Application ? kSimAppProductId : kSimBootProductId;
}

uint32_t ReceiverModel::Version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

// Returns at once if the receiver is already there. The wait releases mutex_ but runs no queued
// tasks, so without a scheduler thread a pending rejoin needs another thread calling RunDue.
bool ReceiverModel::WaitForBus(ReceiverMode mode, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return bus_changed_.wait_for(lock, Ms(timeout_ms),
                               [&] { return on_bus_ && mode_ == mode; });
}

std::vector<uint8_t> ReceiverModel::Zone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return zone_;
}

bool ReceiverModel::UpdateVerified() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return update_verified_;
}

uint32_t ReceiverModel::Erases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return erases_;
}

uint32_t ReceiverModel::CommandCount(uint16_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = command_counts_.find(code);
  // Looks the code up without inserting it, so asking about an unseen code leaves the map
  // unchanged.
  return it == command_counts_.end() ? 0 : it->second;
}

uint32_t ReceiverModel::Refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

std::vector<std::vector<uint8_t>> ReceiverModel::OutputLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_log_;
}

void ReceiverModel::ClearOutputLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  output_log_.clear();
}

// Counting starts now: commands received earlier do not count towards from_nth, and adding the
// same fault twice gives two independent counters.
void ReceiverModel::AddFault(const ReceiverFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(ActiveFault{fault});
}

// Answers already queued keep their delay and altered fields; only later commands are unaffected
// by the old faults.
void ReceiverModel::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

// Read at the next join in application mode after a verified update, so the current version does
// not change at once.
void ReceiverModel::SetNextVersion(std::optional<uint32_t> version) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.next_version = version;
}

// Returns the configuration in use, which can differ from the one passed in: an erase unit of 0
// reads as 1, and next_version follows SetNextVersion.
ReceiverConfig ReceiverModel::Config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}
