// The command-line front end, in-process over the simulated receiver: the
// update it drives through the dialog, the one-line reason of every failure,
// and its arguments.
#include <cstdio>
#include <string>

#include "app/cli.h"
#include "firmware/update_outcome.h"
#include "update/update_fixture.h"

namespace {

constexpr uint32_t kZone = 0x4000;
constexpr uint32_t kRegion = 0x1400;  // 5120 bytes: past the 4096 of the CRC

// Reads back what was written to a temporary stream.
std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  return all;
}

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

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
    return Utf16ToUtf8(WriteDat(dir_, name, dat));
  }

  CliRun Update(const std::string& file, bool yes = true, const char* answer = nullptr) {
    CliOptions options;
    options.command = CliOptions::Command::Update;
    options.file = file;
    options.yes = yes;
    options.wait_seconds = 2;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* in = nullptr;
    if (answer != nullptr) {
      in = std::tmpfile();
      std::fputs(answer, in);
      std::rewind(in);
    }
    env_.out = out;
    env_.err = err;
    env_.in = in;
    env_.return_wait_ms = 3000;
    env_.erase_wait_limit_ms = 500;
    CliRun run;
    run.code = RunUpdate(options, bus_, env_);
    run.out = Contents(out);
    run.err = Contents(err);
    std::fclose(out);
    std::fclose(err);
    if (in != nullptr) std::fclose(in);
    return run;
  }

  TempDir dir_;
  SimHidBus bus_;
  ReceiverConfig config_;
  ReceiverModel* model_ = nullptr;
  CliEnvironment env_;
};

bool ZoneHolds(const ReceiverModel& model, const DatFile& dat) {
  const auto zone = model.Zone();
  const auto first = dat.image.begin() + kZone;
  return zone.size() >= dat.image.size() - kZone && std::equal(first, dat.image.end(), zone.begin());
}

}  // namespace

TEST_F(CliTest, UpdatesAReceiverInApplicationMode) {
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  ReceiverModel& model = Receiver();
  const CliRun run = Update(Dat(dat));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(ZoneHolds(model, dat));
  EXPECT_NE(run.out.find("Receiver in application mode: product 0x600A, firmware 2.10"),
            std::string::npos);
  EXPECT_NE(run.out.find("New firmware 2.15 and current is 2.10"), std::string::npos);
  EXPECT_NE(run.out.find("progress 90%"), std::string::npos);
  EXPECT_NE(run.out.find("Firmware upgraded!"), std::string::npos);
  EXPECT_NE(run.out.find("Receiver back in application mode: product 0x600A, firmware 2.15"),
            std::string::npos)
      << run.out;
}

TEST_F(CliTest, UpdatesAReceiverAlreadyInBootMode) {
  config_.start_mode = ReceiverMode::Boot;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  ReceiverModel& model = Receiver();
  const CliRun run = Update(Dat(dat));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_TRUE(ZoneHolds(model, dat));
  EXPECT_EQ(model.CommandCount(12), 0u);
}

TEST_F(CliTest, ConfirmationIsAskedOnTheTerminal) {
  const DatFile dat = MakeDat(0x000300D7, 0x600A, kZone, kRegion);
  Receiver();
  const CliRun yes = Update(Dat(dat), false, "y\n");
  EXPECT_EQ(yes.code, kExitOk) << yes.err;
  EXPECT_NE(yes.out.find("New firmware 2.15 beta3 and current is 2.10\nUpdate? [y/N] "),
            std::string::npos)
      << yes.out;
}

TEST_F(CliTest, EveryFailureEndsWithAOneLineReason) {
  const DatFile good = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  DatFile short_image = good;
  short_image.cut_to = kFirmwareHeaderSize + kZone + 100;
  DatFile no_image = good;
  no_image.header.image_end = 0;
  DatFile wrong_type = MakeDat(0x000000D7, 0x6011, kZone, kRegion);
  DatFile header_only = good;
  header_only.cut_to = 20;

  struct Case {
    const char* name;
    std::string file;
    std::optional<ReceiverFault> fault;
    const char* answer;       // terminal answer; null with --yes
    std::string reason;       // the line on standard error
    bool erased;              // whether the receiver's zone was erased
  } cases[] = {
      {"missing file", "/nonexistent/fw.dat", {}, nullptr,
       "cannot read /nonexistent/fw.dat", false},
      {"file shorter than a header", Dat(header_only, "header_only.dat"), {}, nullptr,
       "is too short for a firmware header", false},
      {"file for another model", Dat(wrong_type, "wrong_type.dat"), {}, nullptr,
       "the firmware file is for product 0x6011, the receiver is product 0x600A", false},
      {"declined", Dat(good, "good.dat"), {}, "n\n",
       DescribeUpdateOutcome(UpdateOutcome::Declined), false},
      {"no answer on the terminal", Dat(good, "good.dat"), {}, "",
       DescribeUpdateOutcome(UpdateOutcome::Declined), false},
      {"image ends past the end of the file", Dat(short_image, "short_image.dat"), {},
       nullptr, DescribeUpdateOutcome(UpdateOutcome::FileTooShort), false},
      {"image_end 0", Dat(no_image, "no_image.dat"), {}, nullptr,
       DescribeUpdateOutcome(UpdateOutcome::NoImage), false},
      {"zone query unanswered", Dat(good, "good.dat"),
       ReceiverFault{.action = FaultAction::Silent, .code = 193}, nullptr,
       DescribeUpdateOutcome(UpdateOutcome::ZoneQueryFailed), false},
      {"erase unanswered", Dat(good, "good.dat"),
       ReceiverFault{.action = FaultAction::Silent, .code = 4}, nullptr,
       DescribeUpdateOutcome(UpdateOutcome::EraseFailed), false},
      {"receiver pulled out during the write", Dat(good, "good.dat"),
       ReceiverFault{.action = FaultAction::Disappear, .code = 3, .from_nth = 20}, nullptr,
       DescribeUpdateOutcome(UpdateOutcome::WriteFailed), true},
      {"finish unanswered", Dat(good, "good.dat"),
       ReceiverFault{.action = FaultAction::Silent, .code = 194}, nullptr,
       DescribeUpdateOutcome(UpdateOutcome::FinishFailed), true},
      {"CRC differs", Dat(good, "good.dat"),
       ReceiverFault{.action = FaultAction::CorruptCrc, .code = 195}, nullptr,
       DescribeUpdateOutcome(UpdateOutcome::CrcMismatch), true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetUpdateState();
    SimHidBus bus;  // a fresh receiver per case
    ReceiverModel& model = bus.AddReceiver(config_);
    if (c.fault) model.AddFault(*c.fault);
    CliOptions options;
    options.command = CliOptions::Command::Update;
    options.file = c.file;
    options.yes = c.answer == nullptr;
    options.wait_seconds = 2;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* in = nullptr;
    if (c.answer != nullptr) {
      in = std::tmpfile();
      std::fputs(c.answer, in);
      std::rewind(in);
    }
    CliEnvironment env;
    env.out = out;
    env.err = err;
    env.in = in;
    env.erase_wait_limit_ms = 300;
    const int code = RunUpdate(options, bus, env);
    const std::string err_text = Contents(err);
    EXPECT_EQ(code, kExitFailed);
    EXPECT_NE(err_text.find(c.reason), std::string::npos) << err_text;
    // One line, prefixed with the program's name.
    EXPECT_EQ(err_text.rfind("vantrel-update: ", 0), 0u) << err_text;
    EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
    EXPECT_EQ(model.Erases() > 0, c.erased);
    std::fclose(out);
    std::fclose(err);
    if (in != nullptr) std::fclose(in);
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

TEST_F(CliTest, SuccessStandsWhenTheReceiverIsSlowToComeBack) {
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  ReceiverModel& model = Receiver();
  model.AddFault({.action = FaultAction::Disappear, .code = 7});
  const CliRun run = Update(Dat(dat));
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_NE(run.out.find("The receiver has not come back in application mode yet."),
            std::string::npos);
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
