// The command-line front end, in-process over the simulated receiver: the
// update it drives through the dialog, the one-line reason of every failure,
// and its arguments.
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "app/cli.h"
#include "app/cli_common.h"
#include "app/receiver_update.h"
#include "firmware/update_outcome.h"
#include "protocol/transactions.h"
#include "cli/cli_fixture.h"

namespace {

class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    config_.app_zone_addr = kZone;
    config_.next_version = 0x000000D7;
  }

  ReceiverModel& Receiver() {
    if (model_ == nullptr) model_ = &bus_.AddReceiver(config_);
    return *model_;
  }

  std::string Dat(const DatFile& dat, const std::string& name = "fw.dat") {
    return WriteDatIn(dir_, name, dat).string();
  }

  CliRun Update(const std::string& file, bool yes = true, const char* answer = nullptr) {
    env_.erase_wait_limit_ms = 500;
    return RunCliUpdate(bus_, file, env_, 2, yes, answer);
  }

  TempDir dir_;
  SimHidBus bus_;
  ReceiverConfig config_;
  ReceiverModel* model_ = nullptr;
  CliEnvironment env_;
};

bool ZoneHolds(const ReceiverModel& model, const DatFile& dat) {
  return ZoneHoldsImage(model, dat, kZone);
}

}  // namespace

TEST_F(CliTest, UpdatesAReceiverInApplicationMode) {
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  ReceiverModel& model = Receiver();
  const CliRun run = Update(Dat(dat));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_TRUE(ZoneHolds(model, dat));
  // Standard output carries the results alone, in order.
  const std::string file = Dat(dat);
  EXPECT_EQ(run.out, "Firmware file " + file + ": version 2.15, for product 0x600A\n"
                     "Receiver in application mode: product 0x600A, firmware 2.10\n"
                     "Receiver back in application mode: product 0x600A, firmware 2.15\n"
                     "Firmware upgraded!\n");
  // The question and the progress are the terminal's, on standard error;
  // the bar ends at 100 once the receiver has confirmed the CRC.
  EXPECT_EQ(run.err,
            "New firmware 2.15 and current is 2.10\n"
            "Update? [y/N] yes (--yes)\n"
            "Switching the receiver to its boot loader...\n"
            "progress 1%\nprogress 10%\nprogress 20%\nprogress 30%\nprogress 40%\n"
            "progress 50%\nprogress 60%\nprogress 70%\nprogress 80%\nprogress 90%\n"
            "progress 100%\n");
}

// On a terminal the bar redraws in place, ends at 100 and its line is
// ended before the success; a wait for the receiver is said before it.
TEST_F(CliTest, TerminalSaysWhatItWaitsForAndEndsTheBarAt100) {
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  env_.interactive = true;
  const CliRun none = Update(Dat(dat));
  EXPECT_EQ(none.err,
            "Waiting for the receiver (up to 2 s)...\n"
            "vantrel-update: no receiver found (waited 2 s)\n");

  Receiver();
  const CliRun run = Update(Dat(dat));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.err.find("Waiting"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("]  99%\r  [########################################] 100%\n"),
            std::string::npos)
      << run.err;

  // Without a terminal nothing is said of the wait: the reason tells.
  env_.interactive = false;
  model_ = nullptr;
  SimHidBus empty;
  const CliRun plain = RunCliUpdate(empty, Dat(dat), env_, 1);
  EXPECT_EQ(plain.err, "vantrel-update: no receiver found (waited 1 s)\n");
}

// Declining touches nothing, and says where the receiver is: one found in
// its boot loader stays there. The question shows the receiver's version,
// which one found in its boot loader cannot tell.
TEST_F(CliTest, DeclineSaysWhereTheReceiverStays) {
  const std::string declined = DescribeUpdateOutcome(UpdateOutcome::Declined);
  struct Case {
    ReceiverMode mode;
    std::string question;
    std::string reason;
  } cases[] = {
      {ReceiverMode::Application, "New firmware 2.15 and current is 2.10\nUpdate? [y/N] ",
       "vantrel-update: " + declined + "\n"},
      {ReceiverMode::Boot, "New firmware 2.15 and current is unknown (boot loader)\nUpdate? [y/N] ",
       "vantrel-update: " + declined +
           "; the receiver stays in its boot loader, run the update again\n"},
  };
  const std::string file = Dat(MakeDat(0x000000D7, 0x600A, kZone, kRegion));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode == ReceiverMode::Boot ? "boot" : "application");
    SimHidBus bus;
    ReceiverConfig config = config_;
    config.start_mode = c.mode;
    ReceiverModel& model = bus.AddReceiver(config);
    const std::vector<uint8_t> zone = model.Zone();
    const CliRun run = RunCliUpdate(bus, file, env_, 2, false, "n\n");
    EXPECT_EQ(run.code, kExitFailed);
    EXPECT_EQ(run.reason, c.reason) << run.err;
    EXPECT_NE(run.err.find(c.question), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("231.30"), std::string::npos) << run.err;
    EXPECT_EQ(model.Mode(), c.mode);
    EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 0u);
    EXPECT_EQ(model.Erases(), 0u);
    EXPECT_EQ(model.Zone(), zone);
  }
}

TEST_F(CliTest, UpdatesAReceiverAlreadyInBootMode) {
  config_.start_mode = ReceiverMode::Boot;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  ReceiverModel& model = Receiver();
  const CliRun run = Update(Dat(dat));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_TRUE(ZoneHolds(model, dat));
  EXPECT_EQ(model.CommandCount(12), 0u);
  // Standard output says where it was found, as for one in application mode.
  EXPECT_NE(run.out.find("Receiver in its boot loader: product 0x600A, firmware not known\n"
                         "Receiver back in application mode: product 0x600A, firmware 2.15\n"),
            std::string::npos)
      << run.out;
}

TEST_F(CliTest, ConfirmationIsAskedOnTheTerminal) {
  config_.next_version = 0x000300D7;
  const DatFile dat = MakeDat(0x000300D7, 0x600A, kZone, kRegion);
  Receiver();
  const CliRun yes = Update(Dat(dat), false, "y\n");
  EXPECT_EQ(yes.code, kExitOk) << yes.err;
  EXPECT_NE(yes.err.find("New firmware 2.15 beta 3 and current is 2.10\nUpdate? [y/N] "),
            std::string::npos)
      << yes.err;
  EXPECT_EQ(yes.out.find("Update?"), std::string::npos) << yes.out;
}

TEST_F(CliTest, EveryFailureEndsWithAOneLineReason) {
  const DatFile good = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  DatFile short_image = good;
  short_image.cut_to = kFirmwareHeaderSize + kZone + 100;
  DatFile no_image = good;
  no_image.header.image_end = 0;
  DatFile wrong_type = MakeDat(0x000000D7, 0x6011, kZone, kRegion);
  DatFile wide_type = MakeDat(0x000000D7, 0x0001600A, kZone, kRegion);
  DatFile header_only = good;
  header_only.cut_to = 20;
  // Shorter than the CRC range whatever the zone: refused up front.
  DatFile tiny_image = MakeDat(0x000000D7, 0x600A, 0, 4000);
  // Shorter than the CRC range from this receiver's zone on: the zone start
  // is asked in boot mode, the update refuses it before the erase.
  DatFile short_region = MakeDat(0x000000D7, 0x600A, kZone, 100);
  const std::string good_file = Dat(good, "good.dat");
  const std::string after_erase = "; the receiver stays in its boot loader, run the update again";

  struct Case {
    const char* name;
    std::string file;
    std::optional<ReceiverFault> fault;
    const char* answer;       // terminal answer; null with --yes
    std::string reason;       // the line on standard error
    bool switched;            // whether the receiver was sent into its boot loader
    bool erased;              // whether the receiver's zone was erased
  } cases[] = {
      {"missing file", "/nonexistent/fw.dat", {}, nullptr,
       "cannot read /nonexistent/fw.dat: no such file", false, false},
      {"file shorter than a header", Dat(header_only, "header_only.dat"), {}, nullptr,
       "is too short for a firmware header", false, false},
      {"file for another model", Dat(wrong_type, "wrong_type.dat"), {}, nullptr,
       "the firmware file is for product 0x6011, the receiver is product 0x600A", false, false},
      {"type that matches in its low 16 bits only", Dat(wide_type, "wide_type.dat"), {}, nullptr,
       "the firmware file is for product 0x1600A, which no supported receiver has", false, false},
      // Declining comes before the switch: the receiver is left as it was.
      {"declined", good_file, {}, "n\n", DescribeUpdateOutcome(UpdateOutcome::Declined), false,
       false},
      {"no answer on the terminal", good_file, {}, "",
       DescribeUpdateOutcome(UpdateOutcome::Declined), false, false},
      {"image ends past the end of the file", Dat(short_image, "short_image.dat"), {}, nullptr,
       DescribeFileVerdict(FileVerdict::PastEndOfFile), false, false},
      {"image_end 0", Dat(no_image, "no_image.dat"), {}, nullptr,
       DescribeFileVerdict(FileVerdict::NoImage), false, false},
      {"image_end below the CRC range", Dat(tiny_image, "tiny_image.dat"), {}, nullptr,
       DescribeFileVerdict(FileVerdict::ShorterThanCrcRange), false, false},
      {"region below the CRC range", Dat(short_region, "short_region.dat"), {}, nullptr,
       DescribeFileVerdict(FileVerdict::ShorterThanCrcRange), true, false},
      {"zone query unanswered", good_file,
       ReceiverFault{.action = FaultAction::Silent, .code = 193}, nullptr,
       std::string(DescribeUpdateOutcome(UpdateOutcome::ZoneQueryFailed)) + " (no reply came)", true,
       false},
      {"erase unanswered", good_file, ReceiverFault{.action = FaultAction::Silent, .code = 4},
       nullptr, std::string(DescribeUpdateOutcome(UpdateOutcome::EraseFailed)) + " (no reply came)" + after_erase, true, false},
      {"receiver pulled out during the write", good_file,
       ReceiverFault{.action = FaultAction::Disappear, .code = 3, .from_nth = 20}, nullptr,
       std::string(DescribeUpdateOutcome(UpdateOutcome::WriteFailed)) + " (block 20 of 112: No such device)" +
           after_erase,
       true, true},
      {"finish unanswered", good_file,
       ReceiverFault{.action = FaultAction::Silent, .code = 194}, nullptr,
       std::string(DescribeUpdateOutcome(UpdateOutcome::FinishFailed)) + " (no reply came)" + after_erase, true, true},
      {"CRC differs", good_file, ReceiverFault{.action = FaultAction::CorruptCrc, .code = 195},
       nullptr, DescribeUpdateOutcome(UpdateOutcome::CrcMismatch) + after_erase, true, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidBus bus;  // a fresh receiver per case
    ReceiverModel& model = bus.AddReceiver(config_);
    if (c.fault) model.AddFault(*c.fault);
    CliEnvironment env;
    env.erase_wait_limit_ms = 300;
    const CliRun run = RunCliUpdate(bus, c.file, env, 2, c.answer == nullptr, c.answer);
    EXPECT_EQ(run.code, kExitFailed);
    // The reason once, on one line prefixed with the program's name, and
    // the last thing said; never also on standard output.
    EXPECT_NE(run.reason.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.reason.begin(), run.reason.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.ends_with(run.reason)) << run.err;
    EXPECT_EQ(run.out.find(c.reason), std::string::npos) << run.out;
    // Nor the dialog's English box text for the same thing ("The firmware
    // type is error!"): every box text ends with '!'.
    EXPECT_EQ((run.out + run.err).find('!'), std::string::npos) << run.out << run.err;
    EXPECT_EQ(model.Erases() > 0, c.erased);
    EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT) > 0, c.switched);
  }
}

TEST_F(CliTest, NoReceiverIsReportedWithinTheWait) {
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  const CliRun run = Update(Dat(dat));
  EXPECT_EQ(run.code, kExitFailed);
  EXPECT_EQ(run.err, "vantrel-update: no receiver found (waited 2 s)\n");

  // A receiver this user may not open is named instead.
  env_.access_diagnosis = [] { return std::string("a receiver is at /dev/hidraw7 but ..."); };
  const CliRun denied = Update(Dat(dat));
  EXPECT_EQ(denied.err, "vantrel-update: a receiver is at /dev/hidraw7 but ...\n");
}

// Written is not back: success is said only once the receiver is back with
// the file's version; otherwise the run says what it knows, with a status
// of its own.
TEST_F(CliTest, SuccessIsSaidOnlyWhenTheReceiverIsBackWithTheFilesVersion) {
  struct Case {
    const char* name;
    std::optional<ReceiverFault> fault;
    std::optional<uint32_t> next_version;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {"never back", ReceiverFault{.action = FaultAction::Disappear, .code = 7}, std::nullopt,
       kExitNotBack,
       "vantrel-update: written; the receiver has not come back: unplug it and plug it in "
       "again, then run 'vantrel-update list'\n"},
      {"back with another version", std::nullopt, 0x000000D2, kExitFailed,
       "vantrel-update: the receiver came back with firmware 2.10, not the file's 2.15\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
    ReceiverConfig config = config_;
    config.next_version = c.next_version;
    SimHidBus bus;
    ReceiverModel& model = bus.AddReceiver(config);
    if (c.fault) model.AddFault(*c.fault);
    const CliRun run = RunCliUpdate(bus, Dat(dat), env_, 2, true, nullptr);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out.find("Firmware upgraded!"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

TEST(CliArguments, ParsesCommandsAndOptions) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    CliOptions::Command command;
    std::string file;
  } cases[] = {
      {{"update", "a.dat", "--yes"}, true, CliOptions::Command::Update, "a.dat"},
      {{"--sim", "list"}, true, CliOptions::Command::List, ""},
      {{"info", "b.dat"}, true, CliOptions::Command::Info, "b.dat"},
      {{"--help", "bogus"}, true, CliOptions::Command::Help, ""},
      {{}, false, {}, ""},
      {{"update"}, false, {}, ""},
      {{"list", "extra"}, false, {}, ""},
      {{"flash", "a.dat"}, false, {}, ""},
      {{"--wait"}, false, {}, ""},
      {{"--wait", "-3", "list"}, false, {}, ""},
      {{"--wait", "0", "list"}, false, {}, ""},
      {{"--sim-product", "0x10000", "list"}, false, {}, ""},
      {{"--frobnicate", "list"}, false, {}, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto o = ParseCommandLine(c.args, &error);
    EXPECT_EQ(o.has_value(), c.ok) << (c.args.empty() ? "(none)" : c.args[0]) << ": " << error;
    if (o && c.ok) {
      EXPECT_EQ(o->command, c.command);
      EXPECT_EQ(o->file, c.file);
    }
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  std::string error;
  const auto sim = ParseCommandLine({"--sim-boot", "--sim-product", "0x6011", "-w", "5", "list"},
                                    &error);
  ASSERT_TRUE(sim.has_value()) << error;
  EXPECT_TRUE(sim->sim && sim->sim_boot);
  EXPECT_EQ(sim->sim_product, 0x6011);
  EXPECT_EQ(sim->wait_seconds, 5u);
}

TEST_F(CliTest, NoTerminalToConfirmOnIsAUsageErrorBeforeTheSwitch) {
  ReceiverModel& model = Receiver();
  const CliRun run = Update(Dat(MakeDat(0x000000D7, 0x600A, kZone, kRegion)), false, nullptr);
  EXPECT_EQ(run.code, kExitUsage);
  EXPECT_EQ(run.err,
            "vantrel-update: no terminal to confirm the versions on; give --yes to confirm "
            "without asking\n");
  EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 0u);
}

// The confirmation showed the file's version: a receiver that comes back
// with another one did not take the image.
TEST_F(CliTest, ReceiverBackWithAnotherVersionFails) {
  config_.next_version = 0x000000D8;
  Receiver();
  const CliRun run = Update(Dat(MakeDat(0x000000D7, 0x600A, kZone, kRegion)));
  EXPECT_EQ(run.code, kExitFailed);
  EXPECT_EQ(run.reason, "vantrel-update: the receiver came back with firmware 2.16, not the file's 2.15\n");
}

// Some trace lines have no ending; the reason still starts a line.
TEST_F(CliTest, ReasonStartsItsOwnLineAfterTheTrace) {
  std::FILE* err = std::tmpfile();
  StreamTraceSink sink(err);
  ScopedTraceSink scoped(&sink);
  env_.trace = &sink;
  ReceiverModel& model = Receiver();
  model.AddFault({.action = FaultAction::Silent, .code = CMD_WRITE_FINISH});
  CliOptions options;
  options.command = CliOptions::Command::Update;
  options.file = Dat(MakeDat(0x000000D7, 0x600A, kZone, kRegion));
  options.yes = true;
  options.wait_seconds = 2;
  env_.out = std::tmpfile();
  env_.err = err;
  EXPECT_EQ(RunUpdate(options, bus_, env_), kExitFailed);
  const std::string text = Contents(err);
  EXPECT_NE(text.find("-ResetGamepad\nvantrel-update: the receiver did not confirm the end of "
                      "writing"),
            std::string::npos)
      << text.substr(text.size() > 300 ? text.size() - 300 : 0);
  std::fclose(env_.out);
  std::fclose(err);
}

// A receiver is asked only in the mode its product ID gives: one in boot
// mode never gets the application-mode query (and its five time-outs).
TEST_F(CliTest, ListAsksEachReceiverInItsOwnMode) {
  for (ReceiverMode mode : {ReceiverMode::Boot, ReceiverMode::Application}) {
    SimHidBus bus;
    ReceiverConfig config = config_;
    config.start_mode = mode;
    ReceiverModel& model = bus.AddReceiver(config);
    std::FILE* out = std::tmpfile();
    env_.out = out;
    EXPECT_EQ(RunList(bus, env_), kExitOk);
    const std::string text = Contents(out);
    std::fclose(out);
    const auto log = model.OutputLog();
    ASSERT_EQ(log.size(), 1u) << text;
    if (mode == ReceiverMode::Boot) {
      EXPECT_EQ(log[0].size(), kSimBootOutputReportSize);
      EXPECT_NE(text.find("boot mode  product 0x600A"), std::string::npos) << text;
    } else {
      EXPECT_EQ(log[0][0], kSimAppOutputReportId);
      EXPECT_NE(text.find("application mode  product 0x600A  firmware 2.10"), std::string::npos)
          << text;
    }
  }
}

// Signals during the write: a first Ctrl-C warns and the write goes on; a
// second, SIGTERM, SIGHUP or any other signal that would end the program
// stop it after the current block, with the
// receiver in its boot loader and the exit status 128 + the signal. The
// signals are raised in-process at a known point of the write.
TEST_F(CliTest, SignalsDuringTheWriteStopBetweenBlocksAndSaySo) {
  const std::string warning =
      "Stopping now leaves the receiver in its boot loader until the update is run again; "
      "press Ctrl-C again to stop after this block.\n";
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> signals;  // (at this per cent, raise this signal)
    int code;
    bool warned;
  } cases[] = {
      {"one Ctrl-C", {{30, SIGINT}}, kExitOk, true},
      {"two Ctrl-C", {{30, SIGINT}, {40, SIGINT}}, 130, true},
      {"SIGTERM", {{30, SIGTERM}}, 143, false},
      {"SIGHUP", {{30, SIGHUP}}, 129, false},
      // Every other signal whose default would end the program mid-write.
      {"SIGQUIT", {{30, SIGQUIT}}, 128 + SIGQUIT, false},
      {"SIGUSR1", {{30, SIGUSR1}}, 128 + SIGUSR1, false},
      {"SIGUSR2", {{30, SIGUSR2}}, 128 + SIGUSR2, false},
      {"SIGALRM", {{30, SIGALRM}}, 128 + SIGALRM, false},
      {"SIGVTALRM", {{30, SIGVTALRM}}, 128 + SIGVTALRM, false},
      {"SIGPROF", {{30, SIGPROF}}, 128 + SIGPROF, false},
      {"SIGXCPU", {{30, SIGXCPU}}, 128 + SIGXCPU, false},
      {"SIGXFSZ", {{30, SIGXFSZ}}, 128 + SIGXFSZ, false},
      {"SIGPWR", {{30, SIGPWR}}, 128 + SIGPWR, false},
      {"SIGRTMIN", {{30, SIGRTMIN}}, 128 + SIGRTMIN, false},
      {"SIGRTMAX", {{30, SIGRTMAX}}, 128 + SIGRTMAX, false},
  };
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  const std::string file = Dat(dat);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidBus bus;
    ReceiverModel& model = bus.AddReceiver(config_);
    CliEnvironment env = env_;
    env.erase_wait_limit_ms = 500;
    size_t next = 0;
    uint32_t written_at_signal = 0;
    env.after_progress = [&](int percent) {
      if (next < c.signals.size() && percent >= c.signals[next].first) {
        written_at_signal = model.CommandCount(CMD_WRITE_FLASH);
        std::raise(c.signals[next++].second);
      }
    };
    const auto before = std::signal(SIGINT, SIG_DFL);
    std::signal(SIGINT, before);
    const CliRun run = RunCliUpdate(bus, file, env, 2);
    // Once the update has ended the handlers are what they were.
    const auto after = std::signal(SIGINT, before);
    EXPECT_EQ(after, before);
    EXPECT_EQ(next, c.signals.size());
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.err.find(warning) != std::string::npos, c.warned) << run.err;
    if (c.code == kExitOk) {
      EXPECT_TRUE(ZoneHolds(model, dat));
      EXPECT_EQ(run.reason, "");
      continue;
    }
    // Stopped after the block under way when the signal came: the blocks
    // the receiver took, no finish, left in its boot loader.
    const uint32_t written = model.CommandCount(CMD_WRITE_FLASH);
    EXPECT_EQ(written, written_at_signal);
    EXPECT_LT(written, 112u);
    EXPECT_EQ(run.reason, "vantrel-update: the update was stopped on request (after block " +
                              std::to_string(written) +
                              " of 112); the receiver stays in its boot loader, run the update "
                              "again\n");
    EXPECT_EQ(model.Erases(), 1u);
    EXPECT_EQ(model.CommandCount(CMD_WRITE_FINISH), 0u);
    EXPECT_EQ(model.Mode(), ReceiverMode::Boot);
    EXPECT_EQ(run.out.find("Firmware upgraded!"), std::string::npos);
  }
}

// A stop in any wait, however long the wait (a day here), ends it there: the
// signal's status, the words for where the receiver was left, and with
// --json a summary that says the same status. Before the erase one Ctrl-C
// is enough, also once the write has shown its first step. The signal is
// raised in-process as the step is shown.
TEST_F(CliTest, AStopEndsEveryWaitAndEveryStepBeforeTheErase) {
  const std::string in_boot_loader =
      "the update was stopped on request; the receiver stays in its boot loader, run the "
      "update again";
  struct Case {
    const char* name;
    ReceiverStep at;
    ReceiverStep ends_at;  // the last step shown
    const char* stage;     // its name in JSON
    int signal;
    std::optional<ReceiverFault> fault;  // null: no receiver at all
    bool json;
    std::string reason;
    bool left_in_boot_loader;
  };
  const ReceiverFault none{.action = FaultAction::Silent, .code = 0x7F};
  using S = ReceiverStep;
  const Case cases[] = {
      {"no receiver comes", S::Searching, S::Searching, "searching", SIGTERM, std::nullopt, true,
       "the update was stopped on request; the receiver was not touched", false},
      {"its boot loader never comes", S::Switching, S::Switching, "switching", SIGTERM,
       ReceiverFault{.action = FaultAction::Disappear, .code = CMD_ENTER_BOOT}, true,
       in_boot_loader, true},
      {"one Ctrl-C as the write opens", S::Preparing, S::ZoneQuery, "zone_query", SIGINT, none,
       true, in_boot_loader, true},
      {"one Ctrl-C as the write opens, without --json", S::Preparing, S::ZoneQuery, "zone_query",
       SIGINT, none, false, in_boot_loader, true},
      {"it never comes back", S::Returning, S::Returning, "returning", SIGINT,
       ReceiverFault{.action = FaultAction::Disappear, .code = 7}, true,
       "the update was stopped on request while the receiver restarted; it is written, run "
       "'vantrel-update list' to see where it is",
       false},
  };
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidBus bus;
    ReceiverModel* model = nullptr;
    if (c.fault) {
      model = &bus.AddReceiver(config_);
      model->AddFault(*c.fault);
    }
    CliEnvironment env = env_;
    env.erase_wait_limit_ms = 500;
    std::vector<ReceiverStep> steps;
    env.after_step = [&](ReceiverStep step) {
      steps.push_back(step);
      if (step == c.at) std::raise(c.signal);
    };
    CliOptions options;
    options.command = CliOptions::Command::Update;
    options.file = Dat(dat);
    options.yes = true;
    options.json = c.json;
    options.wait_seconds = 86400;
    const CliRun run = RunCliUpdate(options, bus, env, nullptr);
    EXPECT_EQ(run.code, 128 + c.signal) << run.err;
    // It ended where it was stopped: before the erase at the latest.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), c.ends_at);
    if (model != nullptr && c.at != ReceiverStep::Returning) {
      EXPECT_EQ(model->Erases(), 0u);
    }
    if (!c.json) {
      EXPECT_EQ(run.reason, "vantrel-update: " + c.reason + "\n") << run.err;
      continue;
    }
    std::vector<nlohmann::json> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_GE(lines.size(), 2u) << run.out;
    const nlohmann::json& result = lines[lines.size() - 2];
    const nlohmann::json& summary = lines.back();
    EXPECT_EQ(result.at("event"), "result");
    EXPECT_EQ(result.at("code"), "stopped");
    EXPECT_EQ(result.at("stage"), c.stage);
    EXPECT_EQ(result.at("left_in_boot_loader"), c.left_in_boot_loader);
    EXPECT_EQ(result.at("reason"), c.reason);
    EXPECT_EQ(summary.at("exit_status"), run.code);
  }
}

// With --yes an older version, or the same, is written only when allowed;
// asked on the terminal, the question says which it is. Nothing is touched
// before the answer.
TEST_F(CliTest, OlderOrTheSameVersionNeedsToBeAllowed) {
  const std::string older_note = "The file's firmware 2.10 is older than the receiver's 2.15.\n";
  const std::string same_note = "The receiver already runs firmware 2.15, the same as the file's.\n";
  struct Case {
    const char* name;
    uint32_t device, file;
    bool yes, allow_older, allow_reinstall;
    const char* answer;
    int code;
    std::string reason;  // "" with success
    std::string note;    // said on the terminal before the question; "" none
  } cases[] = {
      {"older refused with --yes", 0xD7, 0xD2, true, false, false, nullptr, kExitFailed,
       "vantrel-update: the file's firmware 2.10 is older than the receiver's 2.15; give "
       "--allow-older to write it\n", ""},
      {"older allowed", 0xD7, 0xD2, true, true, false, nullptr, kExitOk, "", older_note},
      {"older asked", 0xD7, 0xD2, false, false, false, "y\n", kExitOk, "", older_note},
      {"same refused with --yes", 0xD7, 0xD7, true, false, false, nullptr, kExitFailed,
       "vantrel-update: the receiver already runs firmware 2.15; give --allow-reinstall to "
       "write it again\n", ""},
      {"--allow-older is not --allow-reinstall", 0xD7, 0xD7, true, true, false, nullptr,
       kExitFailed,
       "vantrel-update: the receiver already runs firmware 2.15; give --allow-reinstall to "
       "write it again\n", ""},
      {"same allowed", 0xD7, 0xD7, true, false, true, nullptr, kExitOk, "", same_note},
      {"same asked", 0xD7, 0xD7, false, false, false, "y\n", kExitOk, "", same_note},
      // A release comes after its betas.
      {"release over its beta", 0x000300D7, 0xD7, true, false, false, nullptr, kExitOk, "", ""},
      {"beta under its release", 0xD7, 0x000300D7, true, false, false, nullptr, kExitFailed,
       "vantrel-update: the file's firmware 2.15 beta 3 is older than the receiver's 2.15; give "
       "--allow-older to write it\n", ""},
      {"newer", 0xD2, 0xD7, true, false, false, nullptr, kExitOk, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidBus bus;
    ReceiverConfig config = config_;
    config.app_version = c.device;
    config.next_version = c.file;
    ReceiverModel& model = bus.AddReceiver(config);
    const DatFile dat = MakeDat(c.file, 0x600A, kZone, kRegion);
    CliOptions options;
    options.command = CliOptions::Command::Update;
    options.file = Dat(dat);
    options.yes = c.yes;
    options.allow_older = c.allow_older;
    options.allow_reinstall = c.allow_reinstall;
    options.wait_seconds = 2;
    CliEnvironment env = env_;
    env.erase_wait_limit_ms = 500;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* in = std::tmpfile();
    if (c.answer != nullptr) std::fputs(c.answer, in);
    std::rewind(in);
    env.out = out;
    env.err = err;
    env.in = in;
    const int code = RunUpdate(options, bus, env);
    const std::string err_text = Contents(err);
    for (std::FILE* f : {out, err, in}) std::fclose(f);
    EXPECT_EQ(code, c.code) << err_text;
    EXPECT_EQ(ReasonLines(err_text), c.reason) << err_text;
    if (!c.note.empty()) {
      EXPECT_NE(err_text.find(c.note + "New firmware"), std::string::npos) << err_text;
    } else {
      EXPECT_EQ(err_text.find("The file's firmware"), std::string::npos) << err_text;
      EXPECT_EQ(err_text.find("The receiver already runs"), std::string::npos) << err_text;
    }
    if (c.code == kExitOk) {
      EXPECT_TRUE(ZoneHolds(model, dat));
    } else {
      EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 0u);
      EXPECT_EQ(model.Erases(), 0u);
    }
  }
}

namespace {

// The locale's reading of names for one test, put back after it.
class NamesReadWith {
 public:
  explicit NamesReadWith(NameReader reader) { ReadNamesWith(std::move(reader)); }
  ~NamesReadWith() { ReadNamesWith(nullptr); }
  NamesReadWith(const NamesReadWith&) = delete;
  NamesReadWith& operator=(const NamesReadWith&) = delete;
};

// A GB18030 locale's reading, enough for these names (the program's own,
// through iconv, is tested with the conversion and under a real GB18030
// locale): 固 and 件, every other byte past ASCII starts no character.
std::string ReadAsGb18030(std::string_view bytes,
                          const std::function<std::string(unsigned char)>& invalid) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const std::string_view pair = bytes.substr(i, 2);
    if (pair == "\xB9\xCC" || pair == "\xBC\xFE") {
      text += pair == "\xB9\xCC" ? "固" : "件";
      ++i;
    } else if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      text += bytes[i];
    } else {
      text += invalid(static_cast<unsigned char>(bytes[i]));
    }
  }
  return text;
}

}  // namespace

// Linux names are bytes: a GB18030 name and a Latin-1 one, some in a folder
// whose name is not UTF-8 either, are opened as given. A message shows them
// as the locale's characters where they are valid there, their other bytes
// escaped; JSON carries them as UTF-8, those bytes replaced, and says so.
TEST_F(CliTest, FileNamesInAnyCharacterSetAreOpenedByTheirBytes) {
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  ReceiverModel& model = Receiver();
  struct Case {
    const char* name;
    NameReader reader;  // null: a UTF-8 locale
    std::string folder;  // bytes, in the test's folder
    std::string file;    // bytes, in `folder`
    std::string shown;   // in the first line of standard output
    std::string json;    // in info's document
    bool replaced;
  } cases[] = {
      {"GB18030 in a GB18030 locale", &ReadAsGb18030, "\xB9\xCC", "\xB9\xCC\xBC\xFE.dat",
       "固/固件.dat", "固/固件.dat", false},
      // CC BC is UTF-8 (U+033C), which a UTF-8 locale shows.
      {"GB18030 in a UTF-8 locale", nullptr, "caf\xE9", "\xB9\xCC\xBC\xFE.dat",
       "caf\\xE9/\\xB9\xCC\xBC\\xFE.dat", "caf\uFFFD/\uFFFD\xCC\xBC\uFFFD.dat", true},
      {"Latin-1 in a UTF-8 locale", nullptr, "caf\xE9", "caf\xE9.dat", "caf\\xE9/caf\\xE9.dat",
       "caf\uFFFD/caf\uFFFD.dat", true},
      {"Latin-1 in a GB18030 locale", &ReadAsGb18030, "caf\xE9", "caf\xE9.dat",
       "caf\\xE9/caf\\xE9.dat", "caf\uFFFD/caf\uFFFD.dat", true},
      {"a control character", nullptr, "tab", "a\tb.dat", "tab/a\\x09b.dat", "tab/a\tb.dat",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NamesReadWith reading(c.reader);
    const std::filesystem::path folder = dir_.Path() / c.folder;
    std::filesystem::create_directories(folder);
    const std::string file = (folder / c.file).string();
    ASSERT_TRUE(WriteDatFile(file, dat));
    const CliRun run = Update(file);
    EXPECT_EQ(run.code, kExitOk) << run.err;
    EXPECT_TRUE(ZoneHolds(model, dat));
    EXPECT_NE(run.out.substr(0, run.out.find('\n')).find(c.shown), std::string::npos) << run.out;

    CliEnvironment env;
    env.out = std::tmpfile();
    env.err = std::tmpfile();
    EXPECT_EQ(RunInfo(file, env, /*json=*/true), kExitOk);
    const std::string doc_text = Contents(env.out);
    std::fclose(env.out);
    std::fclose(env.err);
    KeepJsonDocument("info", doc_text);
    const nlohmann::json doc = nlohmann::json::parse(doc_text);
    EXPECT_EQ(doc.at("file"), dir_.Path().string() + "/" + c.json);
    EXPECT_EQ(doc.at("file_name_replaced"), c.replaced);
  }
}

// Ctrl-D at the question: declined, and the reason on a line of its own,
// not after the prompt.
TEST_F(CliTest, EndOfInputAtTheQuestionEndsThePromptLine) {
  const std::string file = Dat(MakeDat(0x000000D7, 0x600A, kZone, kRegion));
  ReceiverModel& model = Receiver();
  const CliRun run = Update(file, /*yes=*/false, "");
  EXPECT_EQ(run.code, kExitFailed);
  EXPECT_NE(run.err.find("Update? [y/N] \nvantrel-update: " +
                         std::string(DescribeUpdateOutcome(UpdateOutcome::Declined)) + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(model.Erases(), 0u);
}
