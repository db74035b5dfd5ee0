// The update's cycle, the same under both of its views: a stop at each safe
// point, one updater per receiver (the command line twice, and the dialog
// beside the command line), and the success said only once the receiver is
// back. Each case asserts from the receiver's own record of commands.
#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "cli/cli_fixture.h"
#include "platform/update_lock.h"
#include "protocol/transactions.h"
#include "ui/lang.h"

namespace {

constexpr uint32_t kZone = 0x4000;
constexpr uint32_t kRegion = 0x1400;

ReceiverConfig Receiver() {
  ReceiverConfig config = TestReceiver();
  config.app_zone_addr = kZone;
  return config;
}

CliEnvironment Env(UpdateLocks* locks) {
  CliEnvironment env;
  env.return_wait_ms = 3000;
  env.erase_wait_limit_ms = 500;
  env.locks = locks;
  env.port_of = [](const std::u16string&) { return std::string("sim"); };
  return env;
}

std::string Pid() { return std::to_string(::getpid()); }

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
