// The simulated receiver as the rest of the system meets it: through CHid on
// the simulated bus, with device-change events, real read time-outs and
// several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diag/trace.h"
#include "firmware/device_state.h"
#include "hid/hid.h"
#include "platform/sim/sim_hid_bus.h"
#include "protocol/command.h"
#include "protocol/transactions.h"
#include "sim_test_util.h"

namespace {

constexpr std::chrono::milliseconds kEventWait{5000};

class ThroughCHid : public ::testing::Test {
 protected:
  ThroughCHid() : scope_(&trace_) {
    hid_.SetNotifyTarget(&window_);
  }

  // Connects and opens the channels; false when the receiver is not there.
  bool Attach(uint32_t read_timeout_ms) {
    if (hid_.Connect() != 1 || hid_.OpenChannels() != 1) return false;
    hid_.SetReadTimeout(read_timeout_ms);
    return true;
  }

  CaptureTraceSink trace_;
  ScopedTraceSink scope_;
  RecordingWindow window_;
  SimHidBus bus_;  // before the CHid, which closes its handles on the bus
  CHid hid_{bus_};
};

TEST_F(ThroughCHid, TheReceiverGoesIntoItsBootLoaderAndBackAsTheDialogSeesIt) {
  ReceiverConfig config;
  config.product_code = 0x6011;
  config.app_version = 0x000100D2;
  config.reenumerate_delay_ms = 15;
  ReceiverModel& receiver = bus_.AddReceiver(config);

  ASSERT_TRUE(Attach(200));
  EXPECT_EQ(hid_.Ids().pid, 0x3109);
  uint8_t pid_version[8] = {};
  ASSERT_EQ(AppGetPID(hid_, pid_version, 8), 1);
  EXPECT_EQ(LoadLe16(pid_version), 0x6011);
  EXPECT_EQ(LoadLe32(pid_version + 4), 0x000100D2u);

  // It leaves, then comes back: read from the events in order, since on a
  // slow machine it may be back before a search now could find it gone.
  SendAppCommand(hid_, nullptr, 0, 0, 0, CMD_ENTER_BOOT, 0);
  ASSERT_TRUE(window_.WaitForEvents(2, kEventWait));
  EXPECT_EQ(window_.Events(), (std::vector<uint32_t>{kDeviceRemoveComplete, kDeviceArrival}));
  ASSERT_TRUE(Attach(200));
  EXPECT_EQ(hid_.Ids().pid, 0x3208);
  uint8_t pid[2] = {};
  ASSERT_EQ(BootGetPID(hid_, pid, 2), 1);
  EXPECT_EQ(LoadLe16(pid), 0x6011);

  ASSERT_EQ(BootReset(hid_), 1);  // its answer comes before it leaves
  ASSERT_TRUE(window_.WaitForEvents(4, kEventWait));
  EXPECT_EQ(window_.Events(), (std::vector<uint32_t>{kDeviceRemoveComplete, kDeviceArrival,
                                                     kDeviceRemoveComplete, kDeviceArrival}));
  ASSERT_TRUE(Attach(200));
  EXPECT_EQ(hid_.Ids().pid, 0x3109);
  ASSERT_EQ(AppGetPID(hid_, pid_version, 8), 1);
  EXPECT_EQ(LoadLe32(pid_version + 4), 0x000100D2u);  // no update: same version
  EXPECT_EQ(receiver.CommandCount(CMD_APP_GET_PID), 2u);
}

TEST_F(ThroughCHid, ALateAnswerIsDroppedByTheNextTransactionWhichTakesItsOwn) {
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  ReceiverModel& receiver = bus_.AddReceiver(config);
  // Far later than the first read waits, so that a slow start of that read
  // (a loaded machine, a sanitizer) cannot catch the answer.
  receiver.AddFault({FaultAction::Late, CMD_GET_ZONE_INFO, 1, 1, false, 600});
  ASSERT_TRUE(Attach(50));

  uint8_t boot_h_init[16] = {};
  EXPECT_FALSE(BootTransact(hid_, CMD_GET_ZONE_INFO, nullptr, 0, 0, 0, boot_h_init, 16, 0));
  hid_.SetReadTimeout(2000);
  trace_.Clear();
  // The finish command's answer queues behind the late zone info: the
  // finish transaction drops the zone info, named in the trace, and takes
  // its own answer behind it.
  EXPECT_TRUE(BootTransact(hid_, CMD_WRITE_FINISH, nullptr, 0, 0, 0, nullptr, 0, 0));
  EXPECT_EQ(trace_.Count("---------header_ptr cmd 0x0 cmd_params 0xc1 ---------- error\r\n"), 1u);
  EXPECT_EQ(LoadLe16(hid_.ReplyReport() + 4), CMD_WRITE_FINISH);
  // Nothing is left behind it.
  hid_.SetReadTimeout(50);
  EXPECT_EQ(hid_.ReadReply(), kReadTimeout);
}

TEST_F(ThroughCHid, AReceiverThatDisappearsInTheMiddleOfTheBlocksIsGoneForEveryone) {
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  ReceiverModel& receiver = bus_.AddReceiver(config);
  receiver.AddFault({FaultAction::Disappear, CMD_WRITE_FLASH, 3});
  ASSERT_TRUE(Attach(2));

  const std::vector<uint8_t> image = Pattern(46 * 4, 11);
  ASSERT_EQ(BootErase(hid_, 0, 46 * 4, 1000), 1);
  EXPECT_EQ(BootWriteFlash(hid_, image.data(), 0, 46, 46 * 4), 1);
  EXPECT_EQ(BootWriteFlash(hid_, image.data() + 46, 46, 46, 46 * 4), 1);
  EXPECT_EQ(BootWriteFlash(hid_, image.data() + 92, 92, 46, 46 * 4), 0);  // 20 empty reads
  EXPECT_EQ(window_.Events(), std::vector<uint32_t>{kDeviceRemoveComplete});
  // A further block does not even reach the receiver.
  EXPECT_EQ(SendBootDataCrc(hid_, image.data() + 138, 46, 138, 46 * 4, CMD_WRITE_FLASH, 0), 0);
  EXPECT_EQ(receiver.CommandCount(CMD_WRITE_FLASH), 3u);
  EXPECT_EQ(hid_.Connect(), 0);
}

TEST_F(ThroughCHid, ControllerReportsDoNotHideTheVersionAnswer) {
  ReceiverConfig config;
  config.unrelated_input_interval_ms = 20;
  bus_.AddReceiver(config);
  ASSERT_TRUE(Attach(2000));

  uint8_t report[64] = {};
  ASSERT_EQ(hid_.ReadReportWithId(report, 64), kReadOk);
  EXPECT_EQ(report[0], kSimControllerReportId);
  uint8_t pid_version[8] = {};
  ASSERT_EQ(AppGetPID(hid_, pid_version, 8), 1);
  EXPECT_EQ(LoadLe16(pid_version), 0x600A);
}

// An update worker writes blocks while the user-interface thread searches
// for the receiver on every device change and the receiver drops off and
// comes back: nothing may race (the ThreadSanitizer run shows it).
TEST_F(ThroughCHid, AWorkerAndTheInterfaceThreadUseTheBusAtOnce) {
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  config.usb_pacing = true;
  ReceiverModel& receiver = bus_.AddReceiver(config);
  receiver.AddFault({FaultAction::Disappear, CMD_WRITE_FLASH, 30, 1, false, 5});
  ASSERT_TRUE(Attach(5));  // a dead block costs 20 reads
  ASSERT_EQ(BootErase(hid_, 0, 0x1000, 1000), 1);

  std::atomic<int> written{0};
  std::thread worker([&] {
    const std::vector<uint8_t> block = Pattern(46, 2);
    for (uint32_t k = 0; k < 34; ++k) {
      if (BootWriteFlash(hid_, block.data(), k * 46, 46, 34 * 46) == 1) ++written;
    }
  });
  CHid ui{bus_};
  size_t seen = 0;
  int found = 0;
  while (seen < 2 && window_.WaitForEvents(seen + 1, kEventWait)) {
    ++seen;
    found += ui.Connect();
  }
  worker.join();
  EXPECT_EQ(seen, 2u);  // removal, then arrival
  EXPECT_GE(found, 1);
  EXPECT_EQ(written.load(), 29);  // the worker's channels died with the 30th block
}

}  // namespace
