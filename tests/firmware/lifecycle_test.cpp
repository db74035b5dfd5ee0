// The update's cycle, the same under both of its views: one table of cases
// (a stop at each safe point, a receiver still listed after its switch with
// another device arriving meanwhile, a switch ignored or not taken, a wrong
// version after the return, no return) run through the dialog and through
// the command line; one updater per receiver (the command line twice, and
// the dialog beside the command line); and the success said only once the
// receiver is back. Each case asserts from records: the receiver's own
// record of commands, the dialog's record of what it showed and traced, the
// command line's output.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "cli/cli_fixture.h"
#include "wire/receiver_wire.h"
#include "platform/update_lock.h"
#include "protocol/transactions.h"
#include "ui/lang.h"

namespace {

ReceiverConfig Receiver() {
  ReceiverConfig config = TestReceiver();
  config.app_zone_addr = kZone;
  return config;
}

CliEnvironment Env(UpdateLocks* locks) {
  CliEnvironment env;
  env.erase_wait_limit_ms = 500;
  env.locks = locks;
  env.port_of = [](const std::u16string&) { return std::string("sim"); };
  return env;
}

std::string Pid() { return std::to_string(::getpid()); }

// Where a case asks its stop: the close (Escape) in the dialog before the
// write, a stop from outside the window during it; a signal on the command
// line.
enum class StopAt { None, BeforeSwitch, AfterSwitch, MidWrite };

struct CycleCase {
  const char* name;
  bool dialog;               // run through the dialog as well
  StopAt stop;
  int signal;                // the command line's stop signal
  std::optional<ReceiverFault> fault;
  std::optional<uint32_t> next_version;
  bool other_device;         // a device arrives while the receiver is still listed
  bool press_again;          // the dialog's button pressed again after the first switch
  // The receiver's record, the same through both views but for the switches
  // the dialog's second press sends.
  uint32_t erases;
  ReceiverMode mode;
  bool written;              // the zone holds the image
  // The command line.
  int code;
  const char* reason;        // the start of its reason ("": none)
  // The dialog.
  uint32_t dialog_switches;
  int dialog_hint;           // the hint it shows last
  bool dialog_success;       // its success box
  const char* dialog_trace;  // a trace line it writes ("": none)
};

const CycleCase kCycleCases[] = {
    {"stop before the switch", true, StopAt::BeforeSwitch, SIGINT, std::nullopt, std::nullopt,
     false, false, 0, ReceiverMode::Application, false, 130,
     "vantrel-update: the update was stopped on request; the receiver was not touched\n", 0,
     kTextHint, false, ""},
    {"stop between the switch and the erase", true, StopAt::AfterSwitch, SIGINT, std::nullopt,
     std::nullopt, false, false, 0, ReceiverMode::Boot, false, 130,
     "vantrel-update: the update was stopped on request; the receiver stays in its boot loader, "
     "run the update again\n",
     1, kTextStoppedRetry, false, ""},
    {"SIGHUP between the switch and the erase", false, StopAt::AfterSwitch, SIGHUP, std::nullopt,
     std::nullopt, false, false, 0, ReceiverMode::Boot, false, 129,
     "vantrel-update: the update was stopped on request; the receiver stays in its boot loader, "
     "run the update again\n",
     0, 0, false, ""},
    {"stop during the write", true, StopAt::MidWrite, SIGTERM, std::nullopt, std::nullopt, false,
     false, 1, ReceiverMode::Boot, false, 143,
     "vantrel-update: the update was stopped on request (after block ", 1, kTextStoppedRetry,
     false, ""},
    {"SIGHUP during the write", false, StopAt::MidWrite, SIGHUP, std::nullopt, std::nullopt,
     false, false, 1, ReceiverMode::Boot, false, 129,
     "vantrel-update: the update was stopped on request (after block ", 0, 0, false, ""},
    {"still listed after its switch, another device arriving meanwhile", true, StopAt::None, 0,
     ReceiverFault{.action = FaultAction::Late, .code = CMD_ENTER_BOOT, .delay_ms = 300},
     std::nullopt, true, false, 1, ReceiverMode::Application, true, kExitOk, "", 1, kTextHint,
     true, ""},
    {"switch ignored", true, StopAt::None, 0,
     ReceiverFault{.action = FaultAction::Silent, .code = CMD_ENTER_BOOT}, std::nullopt, false,
     false, 0, ReceiverMode::Application, false, kExitFailed,
     "vantrel-update: the receiver did not come back in its boot loader\n", 1, kTextHint, false,
     "receiver not in its boot loader within the wait\n"},
    {"switch ignored, pressed again", true, StopAt::None, 0,
     ReceiverFault{.action = FaultAction::Silent, .code = CMD_ENTER_BOOT, .times = 1},
     std::nullopt, false, true, 1, ReceiverMode::Application, true, kExitFailed,
     "vantrel-update: the receiver did not come back in its boot loader\n", 2, kTextHint, true,
     ""},
    {"back in application mode after its switch", true, StopAt::None, 0,
     ReceiverFault{.action = FaultAction::Disappear, .code = CMD_ENTER_BOOT, .times = 1,
                   .delay_ms = 100},
     std::nullopt, false, true, 1, ReceiverMode::Application, true, kExitFailed,
     "vantrel-update: the receiver did not come back in its boot loader\n", 2, kTextHint, true,
     ""},
    {"wrong version after the return", true, StopAt::None, 0, std::nullopt, 0x000000D2, false,
     false, 1, ReceiverMode::Application, true, kExitFailed,
     "vantrel-update: the receiver came back with firmware 2.10, not the file's 2.15\n", 1,
     kTextHint, true, ""},
    {"no return", true, StopAt::None, 0,
     ReceiverFault{.action = FaultAction::Disappear, .code = CMD_RESET}, std::nullopt, false,
     false, 1, ReceiverMode::Boot, true, kExitNotBack,
     "vantrel-update: written; the receiver has not come back: unplug it and plug it in again, "
     "then run 'vantrel-update list'\n",
     1, kTextHint, true, "receiver not back within the wait\n"},
};

constexpr uint32_t kSlowRegion = 0x8000;

ReceiverConfig CaseReceiver(const CycleCase& c) {
  ReceiverConfig config = Receiver();
  if (c.next_version) config.next_version = c.next_version;
  // Paced, so that a close during the write finds it still running.
  config.usb_pacing = c.stop == StopAt::MidWrite;
  return config;
}

SimDeviceInfo OtherDevice() {
  return SimDeviceInfo{SimHidBus::InterfacePath(0x046D, 0xC077, u"7&2b1c&0&0000"), 0x046D,
                       0xC077};
}

TEST(LifecycleCycle, TheCommandLine) {
  for (const CycleCase& c : kCycleCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kSlowRegion);
    const std::string file = Utf16ToUtf8(WriteDat(dir, "fw.dat", dat));
    SimHidBus bus;
    ReceiverModel& model = bus.AddReceiver(CaseReceiver(c));
    if (c.fault) model.AddFault(*c.fault);
    ProcessUpdateLocks locks;
    CliEnvironment env = Env(&locks);
    // Each take and drop of the machine's inhibitor, with what the receiver
    // had been sent by then.
    struct Awake {
      bool taken;
      uint32_t erases, blocks, resets;
    };
    std::vector<Awake> awake;
    RecordingInhibitor inhibitor([&](bool taken) {
      awake.push_back({taken, model.Erases(), model.CommandCount(CMD_WRITE_FLASH),
                       model.CommandCount(CMD_RESET)});
    });
    env.inhibitor = &inhibitor;
    bool raised = false;
    if (c.stop == StopAt::BeforeSwitch) env.before_switch = [&] { std::raise(c.signal); };
    if (c.stop == StopAt::AfterSwitch) env.after_switch = [&] { std::raise(c.signal); };
    if (c.other_device) env.after_switch = [&] { bus.AddDevice(OtherDevice()); };
    if (c.stop == StopAt::MidWrite) {
      env.after_progress = [&](int percent) {
        if (percent >= 30 && !raised) {
          raised = true;
          std::raise(c.signal);
        }
      };
    }
    const CliRun run = RunCliUpdate(bus, file, env);
    EXPECT_EQ(run.code, c.code) << run.err;
    if (*c.reason == '\0') {
      EXPECT_EQ(run.reason, "") << run.err;
    } else {
      EXPECT_EQ(run.reason.rfind(c.reason, 0), 0u) << run.reason;
    }
    // Said only once the switch is certain to go out.
    EXPECT_EQ(run.err.find("Switching the receiver") != std::string::npos,
              model.CommandCount(CMD_ENTER_BOOT) > 0)
        << run.err;
    EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), c.stop == StopAt::BeforeSwitch ? 0u : 1u);
    // Nobody presses again here: a switch not taken ends the run.
    EXPECT_EQ(model.Erases(), c.press_again ? 0u : c.erases);
    EXPECT_EQ(model.Mode(), c.mode);
    EXPECT_EQ(ZoneHoldsImage(model, dat, kZone), c.written && !c.press_again);
    EXPECT_EQ(locks.Holder("sim"), 0u);
    // The machine is kept awake from just before the erase to the write's
    // end, whichever way it ends (the restart sent, or a stop after a
    // block); a run that erases nothing never takes it.
    if (model.Erases() == 0) {
      EXPECT_TRUE(awake.empty());
      continue;
    }
    ASSERT_EQ(awake.size(), 2u);
    EXPECT_TRUE(awake[0].taken);
    EXPECT_EQ(awake[0].erases, 0u);
    EXPECT_EQ(awake[0].blocks, 0u);
    EXPECT_FALSE(awake[1].taken);
    EXPECT_EQ(awake[1].erases, 1u);
    EXPECT_EQ(awake[1].blocks, model.CommandCount(CMD_WRITE_FLASH));
    EXPECT_EQ(awake[1].resets, model.CommandCount(CMD_RESET));
    EXPECT_EQ(awake[1].resets, c.written ? 1u : 0u);
  }
}

TEST(LifecycleCycle, TheDialog) {
  for (const CycleCase& c : kCycleCases) {
    if (!c.dialog) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kSlowRegion);
    const std::u16string path = WriteDat(dir, "fw.dat", dat);
    ProcessUpdateLocks locks;
    DialogHarness h;
    ReceiverModel& model = h.AddReceiver(CaseReceiver(c));
    if (c.fault) model.AddFault(*c.fault);
    h.toolkit.SetFileDialogAnswer(
        [&](const FileDialogRequest&) { return FileDialogResult{kIdOk, path}; });
    ASSERT_NO_FATAL_FAILURE(h.Start([&](CUpdateDlg& dlg) {
      dlg.UseUpdateLocks(&locks, [](const std::u16string&) { return std::string("sim"); });
      dlg.SetWaits(1500, 1500);
    }));
    ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
      return s.Control(IDC_USB_UPDATE).enabled;
    }));
    const auto traced = [&](const char* line) {
      return Eventually([&] { return h.trace.Count(line) > 0; });
    };
    const auto success = [&] {
      for (const HeadlessEvent& e : h.EventsOf(HeadlessEvent::Kind::MessageBox)) {
        if (e.text == u"\n Firmware upgraded! \n") return true;
      }
      return false;
    };
    if (c.stop == StopAt::BeforeSwitch) {
      h.window->PressEscape();
    } else {
      h.window->Click(IDC_USB_UPDATE);
      // Queued behind the press: it reaches the dialog once the switch is out.
      if (c.stop == StopAt::AfterSwitch) h.window->PressEscape();
      if (c.other_device) {
        ASSERT_TRUE(Eventually([&] { return model.CommandCount(CMD_ENTER_BOOT) == 1; }));
        h.bus.AddDevice(OtherDevice());
      }
      if (c.press_again) {
        ASSERT_TRUE(Eventually([&] { return model.CommandCount(CMD_ENTER_BOOT) == 1; }));
        // Its answer to the switch, whatever it was, has come by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        h.window->Click(IDC_USB_UPDATE);
      }
      if (c.stop == StopAt::MidWrite) {
        ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
          return s.Control(IDC_PROGRESS).position > 0;
        }));
        // Keys do nothing during the write: the stop comes from outside the
        // window, as a signal's does.
        h.window->Post([&] { h.dlg->StopAndClose(); });
      }
    }
    if (c.stop != StopAt::None) {
      // The close, carried out at the stop's safe point.
      ASSERT_TRUE(h.window->WaitUntilEnded(kWait));
    } else if (*c.dialog_trace != '\0') {
      ASSERT_TRUE(traced(c.dialog_trace)) << h.trace.Text();
    } else {
      ASSERT_TRUE(Eventually(success));
      // Back (or back with another version): the cycle begins again.
      ASSERT_TRUE(Eventually([&] { return locks.Holder("sim") == 0; }));
    }
    if (!h.State().ended) h.window->PressEscape();
    ASSERT_TRUE(h.window->WaitUntilEnded(kWait));
    h.ui.join();
    // Read once the window's loop has ended: no probe of the dialog's holds
    // it for a moment any more, and an update that never ended still would.
    const uint32_t holder = locks.Holder("sim");

    std::vector<std::u16string> hints;
    for (const HeadlessEvent& e : h.EventsOf(HeadlessEvent::Kind::Text, IDC_HINT)) {
      hints.push_back(e.text);
    }
    // The hint of the close, then (at a stop in the boot loader) where the
    // receiver waits, then the window's end.
    const std::u16string last_hint = hints.empty() ? En(kTextHint) : hints.back();
    EXPECT_EQ(last_hint, En(c.dialog_hint));
    if (c.stop == StopAt::AfterSwitch || c.stop == StopAt::MidWrite) {
      ASSERT_GE(hints.size(), 2u);
      EXPECT_EQ(hints[hints.size() - 2], En(kTextClosesAfterUpdate));
      EXPECT_EQ(h.result, kIdCancel);
    }
    EXPECT_EQ(success(), c.dialog_success);
    EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), c.dialog_switches);
    EXPECT_EQ(model.Erases(), c.erases);
    EXPECT_EQ(model.Mode(), c.mode);
    EXPECT_EQ(ZoneHoldsImage(model, dat, kZone), c.written);
    // Whatever the end, the receiver is free again.
    EXPECT_EQ(holder, 0u);
  }
}

// A stop asked for at each safe point of the single update: before the
// erase the receiver is left untouched in its boot loader; during the write
// it stops after the current block; a first Ctrl-C during the write only
// warns. The program's own signal handlers are what they were afterwards.
TEST(LifecycleStops, EachSafePointEndsWhereItSays) {
  struct Case {
    const char* name;
    bool at_switch;   // raised right after the switch, else at 30 % of the write
    int signal;
    int code;
    const char* reason;  // the start of the reason, "" for none
    uint32_t erases;
  };
  const Case cases[] = {
      {"Ctrl-C after the switch", true, SIGINT, 130,
       "vantrel-update: the update was stopped on request; the receiver stays in its boot "
       "loader, run the update again\n",
       0},
      {"SIGTERM after the switch", true, SIGTERM, 143,
       "vantrel-update: the update was stopped on request; the receiver stays in its boot "
       "loader, run the update again\n",
       0},
      {"SIGTERM during the write", false, SIGTERM, 143,
       "vantrel-update: the update was stopped on request (after block ", 1},
      {"one Ctrl-C during the write", false, SIGINT, kExitOk, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file =
        Utf16ToUtf8(WriteDat(dir, "fw.dat", MakeDat(0xD7, 0x600A, kZone, kRegion)));
    SimHidBus bus;
    ReceiverModel& model = bus.AddReceiver(Receiver());
    CliEnvironment env = Env(nullptr);
    bool raised = false;
    if (c.at_switch) {
      env.after_switch = [&] { std::raise(c.signal); };
    } else {
      env.after_progress = [&](int percent) {
        if (percent >= 30 && !raised) {
          raised = true;
          std::raise(c.signal);
        }
      };
    }
    const auto before = std::signal(c.signal, SIG_DFL);
    std::signal(c.signal, before);
    const CliRun run = RunCliUpdate(bus, file, env);
    EXPECT_EQ(std::signal(c.signal, before), before);
    EXPECT_EQ(run.code, c.code) << run.err;
    if (*c.reason == '\0') {
      EXPECT_EQ(run.reason, "");
      EXPECT_NE(run.err.find("press Ctrl-C again to stop after this block"), std::string::npos);
    } else {
      EXPECT_EQ(run.reason.rfind(c.reason, 0), 0u) << run.reason;
      EXPECT_NE(run.reason.find("stays in its boot loader"), std::string::npos);
      EXPECT_EQ(model.Mode(), ReceiverMode::Boot);
    }
    EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 1u);
    EXPECT_EQ(model.Erases(), c.erases);
  }
}

// Two command-line updates of one receiver: the second, started while the
// first is on its way into the boot loader, touches nothing and names the
// first; the first goes on to its success.
TEST(LifecycleLock, ASecondCommandLineTouchesNothing) {
  TempDir dir;
  const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kRegion);
  const std::string file = Utf16ToUtf8(WriteDat(dir, "fw.dat", dat));
  SimHidBus bus;
  ReceiverModel& model = bus.AddReceiver(Receiver());
  ProcessUpdateLocks locks;
  CliEnvironment env = Env(&locks);
  CliRun second;
  std::string listed;
  size_t commands_before_second = 0;
  env.after_switch = [&] {
    commands_before_second = model.OutputLog().size();
    second = RunCliUpdate(bus, file, Env(&locks));
    // `list` names it as being updated, and asks it nothing.
    CliEnvironment list_env = Env(&locks);
    std::FILE* out = std::tmpfile();
    list_env.out = out;
    list_env.err = out;
    RunList(bus, list_env);
    listed = Contents(out);
    std::fclose(out);
  };
  const CliRun first = RunCliUpdate(bus, file, env);

  EXPECT_EQ(second.code, kExitFailed);
  EXPECT_EQ(second.reason,
            "vantrel-update: another update of this receiver is running (process " + Pid() +
                ")\n");
  EXPECT_EQ(first.code, kExitOk) << first.err;
  EXPECT_TRUE(ZoneHoldsImage(model, dat, kZone));
  // One update's commands: one switch, one erase, one restart.
  EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 1u);
  EXPECT_EQ(model.Erases(), 1u);
  EXPECT_EQ(model.CommandCount(CMD_RESET), 1u);
  EXPECT_GT(model.OutputLog().size(), commands_before_second);
  EXPECT_NE(listed.find("busy (being updated by process " + Pid() + ")"), std::string::npos)
      << listed;
  // Once the first has ended, the receiver is free again.
  EXPECT_EQ(locks.Holder("sim"), 0u);
}

// A lock back end that cannot take the lock (something planted at its path,
// no folder every user shares): never granted, so the receiver is asked
// nothing and the reason is the back end's; only an owner's explicit
// leave to go on unlocked lets the update run, and it says so.
TEST(LifecycleLock, ALockThatCannotBeTakenIsNeverGranted) {
  struct Refusing : UpdateLocks {
    bool let_go_on = false;
    UpdateLockAttempt TryLock(const std::string&) override {
      UpdateLockAttempt attempt;
      attempt.problem = "/run/lock/x.lock is a FIFO of user 1000";
      if (let_go_on) attempt.hold = std::make_shared<int>(0);
      return attempt;
    }
    uint32_t Holder(const std::string&) override { return 0; }
  };
  for (const bool let_go_on : {false, true}) {
    SCOPED_TRACE(let_go_on ? "let go on unlocked" : "refused");
    TempDir dir;
    const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kRegion);
    const std::string file = Utf16ToUtf8(WriteDat(dir, "fw.dat", dat));
    SimHidBus bus;
    ReceiverModel& model = bus.AddReceiver(Receiver());
    Refusing locks;
    locks.let_go_on = let_go_on;
    const CliRun run = RunCliUpdate(bus, file, Env(&locks));
    if (!let_go_on) {
      EXPECT_EQ(run.code, kExitFailed);
      EXPECT_EQ(run.reason,
                "vantrel-update: cannot take the update lock: /run/lock/x.lock is a FIFO of "
                "user 1000\n");
      EXPECT_TRUE(model.OutputLog().empty()) << "the receiver was asked something";
    } else {
      EXPECT_EQ(run.code, kExitOk) << run.err;
      EXPECT_NE(run.err.find("/run/lock/x.lock is a FIFO of user 1000; going on without the "
                             "update lock, as --no-shared-lock asks"),
                std::string::npos)
          << run.err;
      EXPECT_TRUE(ZoneHoldsImage(model, dat, kZone));
    }
  }
}

// A receiver whose lock cannot be taken at all, beside the dialog: the hint
// names what stands in the way (never "another program", process 0), the
// receiver is sent nothing that changes it, and once the lock can be had the
// dialog offers its button again.
TEST(LifecycleLock, TheDialogNamesALockThatCannotBeTaken) {
  struct Refusing : UpdateLocks {
    std::atomic<bool> refuse{true};
    UpdateLockAttempt TryLock(const std::string&) override {
      UpdateLockAttempt attempt;
      if (refuse) {
        attempt.problem = "/run/lock/x.lock is a FIFO of user 1000";
      } else {
        attempt.hold = std::make_shared<int>(0);
      }
      return attempt;
    }
    uint32_t Holder(const std::string&) override { return 0; }
  };
  Refusing locks;
  DialogHarness h;
  ReceiverModel& model = h.AddReceiver(Receiver());
  ASSERT_NO_FATAL_FAILURE(h.Start([&](CUpdateDlg& dlg) {
    dlg.UseUpdateLocks(&locks, [](const std::u16string&) { return std::string("sim"); });
  }));
  std::u16string no_lock = En(kTextNoLock);
  no_lock.replace(no_lock.find(u"%s"), 2, u"/run/lock/x.lock is a FIFO of user 1000");
  ASSERT_TRUE(h.WaitFor([&](const HeadlessWindowState& s) {
    return s.Control(IDC_HINT).text == no_lock;
  }));
  locks.refuse = false;
  h.window->PostDeviceChange(kDeviceArrival, 0);
  ASSERT_TRUE(h.WaitFor([&](const HeadlessWindowState& s) {
    return s.Control(IDC_HINT).text == En(kTextHint) && s.Control(IDC_USB_UPDATE).enabled;
  }));

  std::vector<std::u16string> hints;
  for (const HeadlessEvent& e : h.EventsOf(HeadlessEvent::Kind::Text, IDC_HINT)) {
    hints.push_back(e.text);
  }
  const auto shown = std::find(hints.begin(), hints.end(), no_lock);
  ASSERT_NE(shown, hints.end());
  EXPECT_EQ(std::count(hints.begin(), hints.end(), no_lock), 1) << "said once";
  EXPECT_EQ(std::find_if(hints.begin(), hints.end(),
                         [](const std::u16string& t) { return t.find(u"process") != t.npos; }),
            hints.end());
  EXPECT_EQ(std::find(shown, hints.end(), En(kTextHint)) != hints.end(), true);
  EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 0u);
  EXPECT_EQ(model.Erases(), 0u);
  EXPECT_EQ(h.toolkit.ThreadsStarted(), 0u);
}

// The dialog left open while the command line updates the receiver: on the
// receiver's arrival in its boot loader the dialog says who holds it and
// starts no update of its own; once the receiver is back and free, the next
// device change makes it the dialog's again.
TEST(LifecycleLock, TheDialogBesideTheCommandLineStartsNoUpdate) {
  TempDir dir;
  const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kRegion);
  const std::string file = Utf16ToUtf8(WriteDat(dir, "fw.dat", dat));
  ProcessUpdateLocks locks;
  DialogHarness h;
  ReceiverModel& model = h.AddReceiver(Receiver());
  ASSERT_NO_FATAL_FAILURE(h.Start([&](CUpdateDlg& dlg) {
    dlg.UseUpdateLocks(&locks, [](const std::u16string&) { return std::string("sim"); });
  }));
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return s.Control(IDC_USB_UPDATE).enabled;
  }));

  const CliRun run = RunCliUpdate(h.bus, file, Env(&locks));
  ASSERT_EQ(run.code, kExitOk) << run.err;
  // Back and free: at the next device change the dialog probes it again
  // and offers its button.
  h.window->PostDeviceChange(kDeviceArrival, 0);
  ASSERT_TRUE(h.WaitFor([&](const HeadlessWindowState& s) {
    return s.Control(IDC_USB_UPDATE).enabled && s.Control(IDC_HINT).text == En(kTextHint);
  }));

  std::u16string busy = En(kTextBusy);
  const std::string pid = Pid();
  busy.replace(busy.find(u"%u"), 2, std::u16string(pid.begin(), pid.end()));
  std::vector<std::u16string> hints;
  for (const HeadlessEvent& e : h.EventsOf(HeadlessEvent::Kind::Text, IDC_HINT)) {
    hints.push_back(e.text);
  }
  ASSERT_FALSE(hints.empty());
  EXPECT_NE(std::find(hints.begin(), hints.end(), busy), hints.end());
  EXPECT_EQ(hints.back(), En(kTextHint));
  EXPECT_EQ(h.toolkit.ThreadsStarted(), 0u);
  EXPECT_EQ(h.State().file_dialogs, 0u);
  EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 1u);
  EXPECT_EQ(model.Erases(), 1u);
  EXPECT_TRUE(ZoneHoldsImage(model, dat, kZone));
}

// The dialog's own update holds the receiver: the command line started
// meanwhile says so and touches nothing.
TEST(LifecycleLock, TheCommandLineBesideTheDialogsUpdateTouchesNothing) {
  TempDir dir;
  // Paced, and long enough that the write is still running when the
  // command line comes.
  const DatFile dat = MakeDat(0xD7, 0x600A, kZone, 0x8000);
  const std::u16string path = WriteDat(dir, "fw.dat", dat);
  ProcessUpdateLocks locks;
  DialogHarness h;
  ReceiverConfig config = Receiver();
  config.usb_pacing = true;
  ReceiverModel& model = h.AddReceiver(config);
  h.toolkit.SetFileDialogAnswer(
      [&](const FileDialogRequest&) { return FileDialogResult{kIdOk, path}; });
  ASSERT_NO_FATAL_FAILURE(h.Start([&](CUpdateDlg& dlg) {
    dlg.UseUpdateLocks(&locks, [](const std::u16string&) { return std::string("sim"); });
  }));
  h.window->Click(IDC_USB_UPDATE);
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return s.Control(IDC_PROGRESS).position > 0;
  }));
  const CliRun other = RunCliUpdate(h.bus, Utf16ToUtf8(path), Env(&locks));
  ASSERT_TRUE(h.WaitForUpdateEnd());
  EXPECT_EQ(other.code, kExitFailed);
  EXPECT_EQ(other.reason,
            "vantrel-update: another update of this receiver is running (process " + Pid() +
                ")\n");
  EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 1u);
  EXPECT_EQ(model.Erases(), 1u);
  EXPECT_TRUE(ZoneHoldsImage(model, dat, kZone));
}

}  // namespace
