// The update's cycle by itself, with no front end: one table of cases, each
// a script of what its owner feeds it (device changes, the confirmation, a
// refusal, stops, the end of a wait, the write) and the record of what it
// told its owner, in order, with where the receiver ended up. One receiver
// on a simulated bus whose restarts this test runs itself, so that each
// device change reaches the cycle as an owner would hand it over.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/dat_file.h"
#include "firmware/update_lifecycle.h"
#include "platform/sim/sim_hid_bus.h"
#include "protocol/transactions.h"

namespace {

const char* EndName(LifecycleEnd end) {
  switch (end) {
    case LifecycleEnd::None: return "None";
    case LifecycleEnd::Back: return "Back";
    case LifecycleEnd::NotBack: return "NotBack";
    case LifecycleEnd::WrongVersion: return "WrongVersion";
    case LifecycleEnd::RestartedInBootLoader: return "RestartedInBootLoader";
    case LifecycleEnd::NotFound: return "NotFound";
    case LifecycleEnd::NoAnswer: return "NoAnswer";
    case LifecycleEnd::OtherProduct: return "OtherProduct";
    case LifecycleEnd::Busy: return "Busy";
    case LifecycleEnd::Declined: return "Declined";
    case LifecycleEnd::Refused: return "Refused";
    case LifecycleEnd::StoppedUntouched: return "StoppedUntouched";
    case LifecycleEnd::StoppedInBootLoader: return "StoppedInBootLoader";
    case LifecycleEnd::Stopped: return "Stopped";
    case LifecycleEnd::StoppedReturning: return "StoppedReturning";
    case LifecycleEnd::NoBootLoader: return "NoBootLoader";
    case LifecycleEnd::WriteFailed: return "WriteFailed";
    case LifecycleEnd::ZoneRefused: return "ZoneRefused";
  }
  return "?";
}

// What the cycle told its owner, one line per call; as the write's
// listener it asks to stop once the first block is out, when told to.
class RecordingEvents : public UpdateListener {
 public:
  std::vector<std::string> record;
  const UpdateLifecycle* lifecycle = nullptr;
  bool stop_after_first_block = false;
  void OnProgress(int) override { ++blocks_; }
  bool StopRequested() override { return stop_after_first_block && blocks_ > 0; }
  void OnReady(bool in_boot_loader) override {
    record.push_back(in_boot_loader ? "ready in boot loader" : "ready");
  }
  void OnSwitching() override { record.push_back("switching"); }
  void OnInBootLoader() override { record.push_back("in boot loader"); }
  void OnWritten() override { record.push_back("written"); }
  void OnBack(uint32_t version) override { record.push_back("back " + std::to_string(version)); }
  void OnBusy(uint32_t holder_pid) override {
    record.push_back("busy " + std::to_string(holder_pid));
  }
  void OnLockProblem(const std::string& problem) override { record.push_back("lock " + problem); }
  void OnEnded(LifecycleEnd end) override {
    std::string line = std::string("ended ") + EndName(end);
    // Where the cycle says it left the receiver, as its views word it.
    if (lifecycle->LeftInBootLoader()) line += lifecycle->LeftCutShort() ? ", cut short" : ", left";
    record.push_back(line);
  }

 private:
  int blocks_ = 0;
};

// Another updater's lock on "sim", or none.
class FakeLocks : public UpdateLocks {
 public:
  uint32_t other_holder = 0;
  std::map<std::string, int> taken;  // takes by key
  UpdateLockAttempt TryLock(const std::string& key) override {
    UpdateLockAttempt attempt;
    if (other_holder != 0) {
      attempt.holder_pid = other_holder;
      return attempt;
    }
    ++taken[key];
    attempt.hold = std::make_shared<int>(0);
    return attempt;
  }
  uint32_t Holder(const std::string&) override { return other_holder; }
};

// The device changes the bus posts, gathered as kChange* bits.
class Changes : public DeviceEventTarget {
 public:
  uint32_t pending = 0;
  void PostDeviceChange(uint32_t event, uintptr_t) override {
    pending |= UpdateLifecycle::ChangeOf(event);
  }
  uint32_t Take() { return std::exchange(pending, 0); }
};

// What the owner does next.
enum class In {
  Arrival,      // the first look, as an owner begins
  Settle,       // the receiver's restarts run their course, each change handed over
  Proceed,      // the confirmation
  Write,        // the write of the file
  Decline,      // the user said no
  Refuse,       // the version rules said no
  Stop,         // a stop is asked for: answered at the next safe point
  StopWaiting,  // the owner was asked to stop while it waits
  TimeUp,       // the owner's wait ran out
  OtherArrives, // a device of another maker arrives
};

struct LifecycleCase {
  const char* name;
  std::vector<In> script;
  std::vector<std::string> record;
  ReceiverMode start = ReceiverMode::Application;
  std::optional<ReceiverFault> fault = std::nullopt;
  std::optional<uint32_t> next_version = 0xD7;  // the receiver's after the write
  uint32_t file_product = 0x600A;
  bool repeats = false;  // a dialog's cycle, or a command line's single update
  uint32_t other_holder = 0;     // another updater holds the receiver
  bool stop_mid_write = false;
  bool no_receiver = false;
  // The command line's waits (5 s each) instead of the dialog's; either
  // way each change of the wait that runs is recorded ("wait N" ms from
  // now, "no wait") on a clock that stands still.
  bool command_line_waits = false;
  bool record_waits = false;
  // The receiver's record.
  uint32_t switches = 0;
  uint32_t erases = 0;
  ReceiverMode mode = ReceiverMode::Application;
};

constexpr uint32_t kOther = 4242;

const LifecycleCase kCases[] = {
    {.name = "an update from application mode, back with the file's version",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write, In::Settle},
     .record = {"ready", "switching", "in boot loader", "written", "back 215", "ended Back"},
     .switches = 1, .erases = 1},
    {.name = "found in its boot loader: no switch",
     .script = {In::Arrival, In::Proceed, In::Write, In::Settle},
     .record = {"ready in boot loader", "in boot loader", "written", "back 215", "ended Back"},
     .start = ReceiverMode::Boot, .erases = 1},
    {.name = "back with another version",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write, In::Settle},
     .record = {"ready", "switching", "in boot loader", "written", "back 210",
                "ended WrongVersion"},
     .next_version = std::nullopt, .switches = 1, .erases = 1},
    {.name = "written, not back within the wait",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write, In::Settle, In::TimeUp},
     .record = {"ready", "switching", "in boot loader", "written", "ended NotBack"},
     .fault = ReceiverFault{.action = FaultAction::Disappear, .code = CMD_RESET},
     .switches = 1, .erases = 1, .mode = ReceiverMode::Boot},
    {.name = "written, restarted in its boot loader",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write, In::Settle},
     .record = {"ready", "switching", "in boot loader", "written",
                "ended RestartedInBootLoader, left"},
     .fault = ReceiverFault{.action = FaultAction::Disappear, .code = CMD_RESET,
                            .delay_ms = 20},
     .switches = 1, .erases = 1, .mode = ReceiverMode::Boot},
    {.name = "no receiver within the wait",
     .script = {In::Arrival, In::TimeUp},
     .record = {"ended NotFound"},
     .no_receiver = true},
    {.name = "a receiver that does not answer",
     .script = {In::Arrival, In::TimeUp},
     .record = {"ended NoAnswer"},
     .fault = ReceiverFault{.action = FaultAction::Silent}},
    {.name = "a file for another product: settled before the switch",
     .script = {In::Arrival},
     .record = {"ended OtherProduct"},
     .file_product = 0x6011},
    {.name = "a file for another product, the receiver in its boot loader",
     .script = {In::Arrival},
     .record = {"ended OtherProduct, left"},
     .start = ReceiverMode::Boot, .file_product = 0x6011, .mode = ReceiverMode::Boot},
    {.name = "another updater holds it: not even probed",
     .script = {In::Arrival},
     .record = {"busy 4242", "ended Busy"},
     .other_holder = kOther},
    {.name = "declined",
     .script = {In::Arrival, In::Decline},
     .record = {"ready", "ended Declined"}},
    {.name = "declined in its boot loader",
     .script = {In::Arrival, In::Decline},
     .record = {"ready in boot loader", "ended Declined, left"},
     .start = ReceiverMode::Boot, .mode = ReceiverMode::Boot},
    {.name = "refused by the version rules",
     .script = {In::Arrival, In::Refuse},
     .record = {"ready", "ended Refused"}},
    {.name = "stop while searching",
     .script = {In::StopWaiting},
     .record = {"ended StoppedUntouched"},
     .no_receiver = true},
    {.name = "stop before the switch",
     .script = {In::Arrival, In::Stop, In::Proceed},
     .record = {"ready", "ended StoppedUntouched"}},
    {.name = "stop while ready in its boot loader",
     .script = {In::Arrival, In::StopWaiting},
     .record = {"ready in boot loader", "ended StoppedInBootLoader, cut short"},
     .start = ReceiverMode::Boot, .mode = ReceiverMode::Boot},
    {.name = "stop after the switch: answered on its arrival in the boot loader",
     .script = {In::Arrival, In::Proceed, In::Stop, In::Settle, In::Write},
     .record = {"ready", "switching", "ended StoppedInBootLoader, cut short"},
     .switches = 1, .mode = ReceiverMode::Boot},
    {.name = "stop while the switch is awaited",
     .script = {In::Arrival, In::Proceed, In::StopWaiting, In::Settle},
     .record = {"ready", "switching", "ended StoppedInBootLoader, cut short"},
     .switches = 1, .mode = ReceiverMode::Boot},
    {.name = "stop in the boot loader before the write: nothing erased",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Stop, In::Write},
     .record = {"ready", "switching", "in boot loader", "ended StoppedInBootLoader, cut short"},
     .switches = 1, .mode = ReceiverMode::Boot},
    {.name = "stop during the write, after a block",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write},
     .record = {"ready", "switching", "in boot loader", "ended Stopped, cut short"},
     .stop_mid_write = true, .switches = 1, .erases = 1, .mode = ReceiverMode::Boot},
    {.name = "stop while the written receiver restarts",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write, In::StopWaiting, In::Settle},
     .record = {"ready", "switching", "in boot loader", "written", "ended StoppedReturning"},
     .switches = 1, .erases = 1},
    {.name = "the switch ignored: no boot loader within the wait",
     .script = {In::Arrival, In::Proceed, In::Settle, In::TimeUp},
     .record = {"ready", "switching", "ended NoBootLoader"},
     .fault = ReceiverFault{.action = FaultAction::Silent, .code = CMD_ENTER_BOOT},
     .switches = 1},
    {.name = "the write fails after its erase",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write},
     .record = {"ready", "switching", "in boot loader", "ended WriteFailed, cut short"},
     .fault = ReceiverFault{.action = FaultAction::CorruptCrc, .code = CMD_CHECK_CRC},
     .switches = 1, .erases = 1, .mode = ReceiverMode::Boot},
    {.name = "still listed after its switch, another device arriving meanwhile",
     .script = {In::Arrival, In::Proceed, In::OtherArrives, In::Settle, In::Write, In::Settle},
     .record = {"ready", "switching", "in boot loader", "written", "back 215", "ended Back"},
     .fault = ReceiverFault{.action = FaultAction::Late, .code = CMD_ENTER_BOOT,
                            .delay_ms = 50},
     .switches = 1, .erases = 1},
    // A dialog's cycle: ready again once back, and the switch asked again.
    {.name = "a dialog's cycle: ready again once back",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write, In::Settle},
     .record = {"ready", "switching", "in boot loader", "written", "back 215", "ended Back",
                "ready"},
     .repeats = true, .switches = 1, .erases = 1},
    {.name = "a dialog's cycle: the switch ignored, asked again",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Proceed, In::Settle, In::Write,
                In::Settle},
     .record = {"ready", "switching", "ready", "switching", "in boot loader", "written",
                "back 215", "ended Back", "ready"},
     .fault = ReceiverFault{.action = FaultAction::Silent, .code = CMD_ENTER_BOOT, .times = 1},
     .repeats = true, .switches = 2, .erases = 1},
    {.name = "a dialog's cycle: back in application mode after its switch",
     .script = {In::Arrival, In::Proceed, In::Settle},
     .record = {"ready", "switching", "ready"},
     .fault = ReceiverFault{.action = FaultAction::Disappear, .code = CMD_ENTER_BOOT,
                            .times = 1, .delay_ms = 20},
     .repeats = true, .switches = 1},
    {.name = "a dialog's cycle: another updater holds it, the dialog looks on",
     .script = {In::Arrival},
     .record = {"busy 4242"},
     .repeats = true, .other_holder = kOther},
    // The waits, and what a stop does to them.
    {.name = "the command line's waits through an update",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write, In::Settle},
     .record = {"ready", "wait 5000", "switching", "wait 5000", "in boot loader", "no wait",
                "written", "wait 5000", "back 215", "ended Back", "no wait"},
     .command_line_waits = true, .record_waits = true, .switches = 1, .erases = 1},
    {.name = "the dialog's waits through an update",
     .script = {In::Arrival, In::Proceed, In::Settle, In::Write, In::Settle},
     .record = {"ready", "no wait", "switching", "wait 30000", "in boot loader", "no wait",
                "written", "wait 15000", "back 215", "ended Back", "ready", "no wait"},
     .repeats = true, .record_waits = true, .switches = 1,
     .erases = 1},
    {.name = "the command line's search runs out",
     .script = {In::Arrival, In::TimeUp},
     .record = {"wait 5000", "ended NotFound", "no wait"},
     .no_receiver = true, .command_line_waits = true, .record_waits = true},
    {.name = "a stop while the switch is awaited: a grace for the arrival, answered there",
     .script = {In::Arrival, In::Proceed, In::StopWaiting, In::Settle},
     .record = {"ready", "wait 5000", "switching", "wait 5000", "wait 500",
                "ended StoppedInBootLoader, cut short", "no wait"},
     .command_line_waits = true, .record_waits = true, .switches = 1,
     .mode = ReceiverMode::Boot},
    {.name = "a stop while the switch is awaited: the grace runs out",
     .script = {In::Arrival, In::Proceed, In::StopWaiting, In::TimeUp, In::Settle},
     .record = {"ready", "wait 5000", "switching", "wait 5000", "wait 500",
                "ended StoppedInBootLoader, cut short", "no wait"},
     .command_line_waits = true, .record_waits = true, .switches = 1,
     .mode = ReceiverMode::Boot},
};

TEST(UpdateLifecycleTable, EveryEndAndStopPoint) {
  for (const LifecycleCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SimHidBus bus;
    ReceiverConfig config = TestReceiver(c.start);
    config.next_version = c.next_version;
    // This test runs the receiver's restarts itself, one change at a time.
    config.scheduler_thread = false;
    ReceiverModel* model = c.no_receiver ? nullptr : &bus.AddReceiver(config);
    if (model != nullptr && c.fault) model->AddFault(*c.fault);

    const DatFile dat = MakeDat(0xD7, c.file_product, kZone, kRegion);
    const std::vector<uint8_t> bytes = DatBytes(dat);
    const FirmwareImage image = FirmwareImage::Parse(bytes);

    ReceiverSession session(bus);
    Changes changes;
    session.Hid().SetNotifyTarget(&changes);
    FakeLocks locks;
    locks.other_holder = c.other_holder;
    RecordingEvents events;
    LifecycleOptions options;
    options.locks = &locks;
    options.lock_key_of = [](const std::u16string&) { return std::string("sim"); };
    options.cycle =
        c.repeats ? LifecycleOptions::Cycle::Repeating : LifecycleOptions::Cycle::OneUpdate;
    if (c.command_line_waits) {
      options.waits = LifecycleWaits::ForCommandLine(std::chrono::seconds(5));
    }
    const std::chrono::steady_clock::time_point now{};
    options.now = [now] { return now; };
    UpdateLifecycle lifecycle(session, events, options);
    events.lifecycle = &lifecycle;
    if (!c.repeats) lifecycle.SetImage(&image);
    bool stop = false;
    lifecycle.SetStopRequest([&] { return stop; });
    events.stop_after_first_block = c.stop_mid_write;

    std::optional<std::pair<LifecyclePhase, std::string>> last_wait;
    auto record_wait = [&] {
      if (!c.record_waits) return;
      const auto deadline = lifecycle.Deadline();
      std::string wait = "no wait";
      if (deadline) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
        wait = "wait " + std::to_string(ms.count());
      }
      const std::pair<LifecyclePhase, std::string> seen{lifecycle.Phase(), wait};
      if (last_wait != seen) events.record.push_back(wait);
      last_wait = seen;
    };
    for (In in : c.script) {
      switch (in) {
        case In::Arrival: lifecycle.SearchAndProbe(UpdateLifecycle::kChangeArrival); break;
        case In::Settle:
          // Each task the receiver has due (leaving the bus, coming back),
          // at its time, and the changes it posted handed over after it.
          while (model != nullptr) {
            const auto due = model->NextDue();
            if (!due) break;
            std::this_thread::sleep_until(*due);
            model->RunDue();
            if (const uint32_t bits = changes.Take(); bits != 0) lifecycle.SearchAndProbe(bits);
          }
          break;
        case In::Proceed: lifecycle.Proceed(); break;
        case In::Write: lifecycle.Write(image); break;
        case In::Decline: lifecycle.Decline(false); break;
        case In::Refuse: lifecycle.Decline(true); break;
        case In::Stop: stop = true; break;
        case In::StopWaiting: lifecycle.StopWaiting(); break;
        case In::TimeUp: lifecycle.TimeUp(); break;
        case In::OtherArrives:
          bus.AddDevice(SimDeviceInfo{SimHidBus::InterfacePath(0x046D, 0xC077, u"7&2b1c&0&0000"),
                                      0x046D, 0xC077});
          lifecycle.SearchAndProbe(changes.Take());
          break;
      }
      record_wait();
    }
    EXPECT_EQ(events.record, c.record);
    // No lock outlives an ended update, and a dialog's waits for its click
    // unlocked.
    EXPECT_FALSE(lifecycle.HoldsLock() && lifecycle.Phase() == LifecyclePhase::Ended);
    if (c.repeats && lifecycle.Phase() == LifecyclePhase::Ready) {
      EXPECT_FALSE(lifecycle.HoldsLock());
    }
    if (model != nullptr) {
      EXPECT_EQ(model->CommandCount(CMD_ENTER_BOOT), c.switches);
      EXPECT_EQ(model->Erases(), c.erases);
      EXPECT_EQ(model->Mode(), c.mode);
    }
  }
}

}  // namespace
