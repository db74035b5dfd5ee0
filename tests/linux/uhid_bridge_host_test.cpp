// What of the uhid bridge and its program can be shown without /dev/uhid:
// the command line, and a bridge whose device cannot be made, which must
// say why, keep up with the model's bus changes and shut down cleanly (also
// under ThreadSanitizer). Everything that needs the kernel is in
// uhid_bridge_kernel_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/uhid_device.h"
#include "platform/linux/uhid_receiver_bridge.h"
#include "platform/linux/virtual_receiver_options.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

namespace {

using std::chrono::milliseconds;

// --- the command line -------------------------------------------------------------

std::optional<VirtualReceiverOptions> Parse(std::vector<std::string> args, std::string* error) {
  return ParseVirtualReceiverOptions(args, error);
}

TEST(VirtualReceiverOptionsTest, DefaultsAreAnApplicationModeReceiverThatRunsUntilStopped) {
  std::string error;
  const auto options = Parse({}, &error);
  ASSERT_TRUE(options) << error;
  const ReceiverConfig defaults;
  EXPECT_EQ(options->config.start_mode, ReceiverMode::Application);
  EXPECT_EQ(options->config.product_code, defaults.product_code);
  EXPECT_EQ(options->config.app_version, defaults.app_version);
  EXPECT_FALSE(options->config.next_version.has_value());
  EXPECT_EQ(options->disappear_at_write, 0u);
  EXPECT_FALSE(options->exit_after_reset);
  EXPECT_TRUE(options->ready_file.empty());
  EXPECT_TRUE(options->dump_zone.empty());
  EXPECT_TRUE(options->phys.empty());
}

TEST(VirtualReceiverOptionsTest, EveryOptionInBothSpellings) {
  std::string error;
  const auto options =
      Parse({"--mode", "boot", "--product=0x6011", "--version", "210", "--next-version=0xD7",
             "--zone-addr", "0x8000", "--zone-size=4096", "--erase-ms", "1500",
             "--disappear-at-write=7", "--dump-zone", "/tmp/z", "--record=/tmp/rec", "--ready-file=/tmp/r",
             "--phys", "usb-0000:00:14.0-2/input0", "--exit-after-reset", "--never-back"},
            &error);
  ASSERT_TRUE(options) << error;
  const ReceiverConfig& c = options->config;
  EXPECT_EQ(c.start_mode, ReceiverMode::Boot);
  EXPECT_EQ(c.product_code, 0x6011);
  EXPECT_EQ(c.app_version, 210u);
  EXPECT_EQ(c.next_version, 0xD7u);
  EXPECT_EQ(c.app_zone_addr, 0x8000u);
  EXPECT_EQ(c.zone_size, 4096u);
  EXPECT_EQ(c.erase_time_ms, 1500u);
  EXPECT_EQ(options->disappear_at_write, 7u);
  EXPECT_EQ(options->dump_zone, "/tmp/z");
  EXPECT_EQ(options->record, "/tmp/rec");
  EXPECT_EQ(options->ready_file, "/tmp/r");
  EXPECT_EQ(options->phys, "usb-0000:00:14.0-2/input0");
  EXPECT_TRUE(options->exit_after_reset);
  EXPECT_TRUE(c.never_back);
}

TEST(VirtualReceiverOptionsTest, PlayTakesARecordingAndWhereItsVerdictGoes) {
  std::string error;
  const auto options = Parse({"--play", "/tmp/a.jsonl", "--verdict=/tmp/v", "--ready-file",
                              "/tmp/r", "--phys", "usb-1"},
                             &error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->play, "/tmp/a.jsonl");
  EXPECT_EQ(options->verdict, "/tmp/v");
}

TEST(VirtualReceiverOptionsTest, BadCommandLinesAreRefusedWithTheirReason) {
  const std::string kPlayAlone =
      "--play plays the recorded receiver: --disappear-at-write, --dump-zone, --record, "
      "--exit-after-reset and --never-back are for the simulated one";
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--colour"}, "unknown option: --colour"},
      {{"boot"}, "unknown option: boot"},
      {{"--mode"}, "--mode needs a value"},
      {{"--mode", "sleep"}, "bad value for --mode: 'sleep'"},
      {{"--product", "0x10000"}, "bad value for --product: '0x10000'"},
      {{"--product", "0x60ZZ"}, "bad value for --product: '0x60ZZ'"},
      {{"--version", "-1"}, "bad value for --version: '-1'"},
      {{"--version="}, "bad value for --version: ''"},
      {{"--next-version", "0x100000000"}, "bad value for --next-version: '0x100000000'"},
      {{"--erase-ms", "999999999"}, "bad value for --erase-ms: '999999999'"},
      // The zone is held in memory: no gigabytes for a typo.
      {{"--zone-size", "0xFFFFFFFF"}, "bad value for --zone-size: '0xFFFFFFFF'"},
      {{"--zone-size", "0"}, "bad value for --zone-size: the zone cannot be empty"},
      {{"--dump-zone="}, "bad value for --dump-zone: ''"},
      {{"--exit-after-reset", "--ready-file"}, "--ready-file needs a value"},
      // The kernel keeps 63 characters of a physical path.
      {{"--phys", std::string(64, 'p')}, "bad value for --phys: '" + std::string(64, 'p') + "'"},
      // A played receiver does what the recording says, nothing simulated.
      {{"--play", "a.jsonl", "--disappear-at-write", "3"}, kPlayAlone},
      {{"--dump-zone", "z", "--play", "a.jsonl"}, kPlayAlone},
      {{"--play", "a.jsonl", "--exit-after-reset"}, kPlayAlone},
      {{"--never-back", "--play", "a.jsonl"}, kPlayAlone},
      {{"--verdict", "v"}, "--verdict needs --play"},
      {{"--play="}, "bad value for --play: ''"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Parse(c.args, &error)) << c.args[0];
    EXPECT_EQ(error, c.reason);
  }
}

TEST(VirtualReceiverOptionsTest, HelpNamesEveryOption) {
  std::string error;
  const auto options = Parse({"--help"}, &error);
  ASSERT_TRUE(options) << error;
  EXPECT_TRUE(options->help);
  const std::string usage = VirtualReceiverUsage();
  for (const char* name : {"--mode", "--product", "--version", "--next-version", "--zone-addr",
                           "--zone-size", "--erase-ms", "--disappear-at-write", "--dump-zone",
                           "--record", "--ready-file", "--phys", "--exit-after-reset", "--never-back",
                           "--play", "--verdict"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

// The record a tier on a real kernel reads back: each report as it came, the
// mode told by its type byte, so that a command sent in the wrong mode shows.
TEST(VirtualReceiverOptionsTest, CommandRecordListsEveryReportInOrder) {
  const auto report = [](uint8_t id, uint8_t type, uint16_t code, uint32_t address,
                         uint32_t len) {
    std::vector<uint8_t> r(65, 0);
    r[0] = id;
    r[1] = type;
    CommandHeader header;
    header.cmd = code;
    header.address = address;
    header.len = len;
    header.Store(&r[2]);
    return r;
  };
  const std::vector<std::vector<uint8_t>> reports = {
      report(0x81, kAppCommandType, CMD_APP_GET_PID, 0, 0),
      report(0x00, kBootCommandType, CMD_WRITE_FLASH, 0x2E, 46),
      report(0x00, 9, CMD_RESET, 0, 0),
      {0x00, kBootCommandType, 3},
  };
  EXPECT_EQ(CommandRecord(reports), "app 257 0 0\nboot 3 46 46\ntype 9 7 0 0\nshort 3\n");
  EXPECT_EQ(CommandRecord({}), "");
}

// --- a bridge without /dev/uhid ---------------------------------------------------------

class BridgeWithoutUhidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (UhidDevice::Available()) GTEST_SKIP() << "/dev/uhid exists here: the kernel tests apply";
  }

  // A command as the kernel would hand it over in application mode.
  static std::vector<uint8_t> AppCommand(uint16_t code) {
    std::vector<uint8_t> report(kSimAppOutputReportSize, 0);
    report[0] = kSimAppOutputReportId;
    report[1] = kAppCommandType;
    StoreLe16(&report[2], code);
    return report;
  }
};

TEST_F(BridgeWithoutUhidTest, AppearanceFailsAtOnceAndSaysWhy) {
  UhidReceiverBridge bridge(ReceiverConfig{});
  bridge.Model().PlugIn();
  // A failed appearance is not waited out: a wait of an hour would outlast
  // the test.
  EXPECT_EQ(bridge.WaitOnBus(ReceiverMode::Application, milliseconds(3600000)), "");
  EXPECT_NE(bridge.Error().find("/dev/uhid"), std::string::npos) << bridge.Error();
  const UhidReceiverBridge::Status status = bridge.GetStatus();
  EXPECT_TRUE(status.settled);
  EXPECT_FALSE(status.present);
  EXPECT_EQ(status.appearances, 0u);
  EXPECT_TRUE(bridge.WaitOffBus(milliseconds(1000)));
}

TEST_F(BridgeWithoutUhidTest, ModeChangesAndAnswersRacingTheShutdownEndCleanly) {
  // The model's answers (DeliverInput), departures and comings back reach
  // the bridge from the caller's thread and the model's scheduler while the
  // bridge's own thread works and then shuts down. Repeated so that the
  // shutdown lands at different points.
  for (int round = 0; round < 20; ++round) {
    ReceiverConfig config;
    config.reenumerate_delay_ms = static_cast<uint32_t>(round % 3);
    UhidReceiverBridge bridge(config);
    ReceiverModel& model = bridge.Model();
    model.PlugIn();
    const std::vector<uint8_t> get_pid = AppCommand(CMD_APP_GET_PID);
    EXPECT_TRUE(model.OnOutputReport(get_pid.data(), get_pid.size()));
    const std::vector<uint8_t> enter_boot = AppCommand(CMD_ENTER_BOOT);
    EXPECT_TRUE(model.OnOutputReport(enter_boot.data(), enter_boot.size()));
    if (round % 2 == 0) {
      ASSERT_TRUE(model.WaitForBus(ReceiverMode::Boot, 5000));
      model.Unplug();
      model.PlugIn();
    }
    // The bridge goes here, whatever is still pending.
  }
}

}  // namespace
