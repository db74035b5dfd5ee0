// The report mechanics of CHid: the output buffer, the counts it hands over,
// the report ID on reads, and reads without a channel or past their time-out.
#include <thread>

#include "common/sim_fixture.h"
#include "protocol/command.h"

TEST_F(ReceiverTest, OutputReportKeepsTheTailOfAnEarlierReport) {
  OpenBoot();
  bus_.ClearWrites();
  const std::vector<uint8_t> long_block = Ramp(46, 0xA0);
  SendBootCommand(hid_, long_block.data(), 46, 0, 0, 0x41, 0);
  SendBootCommand(hid_, nullptr, 0, 0, 0, 0x42, 0);
  const auto writes = bus_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  ASSERT_EQ(writes[1].bytes.size(), 65u);
  // Bytes 1..17 are the new command; 18..63 still hold the earlier block.
  EXPECT_EQ(writes[1].bytes[2], 0x42);
  EXPECT_TRUE(std::equal(writes[1].bytes.begin() + 18, writes[1].bytes.begin() + 64,
                         long_block.begin()));
}

TEST_F(ReceiverTest, WritesHandTheRightCountsAndNothingWithoutAChannel) {
  const std::vector<uint8_t> payload = Ramp(64, 1);
  {
    CHid closed(bus_);
    EXPECT_EQ(closed.WriteReport(payload.data(), 17), 0);
    EXPECT_EQ(closed.WriteAppReport(payload.data(), 64), 0);
    EXPECT_EQ(closed.WriteRawReport(payload.data(), 0, 64), 0);
    EXPECT_TRUE(bus_.Writes().empty());
  }
  // A plain device takes any report, so the counts are what CHid hands over.
  bus_.AddDevice({SimHidBus::InterfacePath(0x3A7C, 0x3208, u"1"), 0x3A7C, 0x3208});
  ASSERT_EQ(hid_.Connect(), 1);
  ASSERT_EQ(hid_.OpenChannels(), 1);
  bus_.ClearWrites();
  EXPECT_NE(hid_.WriteAppReport(payload.data(), 64), 0);
  EXPECT_NE(hid_.WriteReport(payload.data(), 17), 0);
  EXPECT_NE(hid_.WriteRawReport(payload.data(), 0, 64), 0);
  const auto w = bus_.Writes();
  ASSERT_EQ(w.size(), 3u);
  std::vector<uint8_t> app = {0x81};
  app.insert(app.end(), payload.begin(), payload.begin() + 63);
  EXPECT_EQ(w[0].bytes, app);
  ASSERT_EQ(w[1].bytes.size(), 65u);
  EXPECT_EQ(w[1].bytes[0], 0x00);
  EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 17, w[1].bytes.begin() + 1));
  std::vector<uint8_t> raw = {0x00};
  raw.insert(raw.end(), payload.begin(), payload.end());
  EXPECT_EQ(w[2].bytes, raw);
}

TEST_F(ReceiverTest, ReadsDeliverOrWithholdTheReportId) {
  const auto device = bus_.AddDevice({SimHidBus::InterfacePath(0x3A7C, 0x3208, u"1"), 0x3A7C, 0x3208});
  ASSERT_EQ(hid_.Connect(), 1);
  ASSERT_EQ(hid_.OpenChannels(), 1);
  const std::vector<uint8_t> report = Ramp(65, 0x10);
  ASSERT_TRUE(bus_.InjectInput(device, report));
  ASSERT_TRUE(bus_.InjectInput(device, report));
  uint8_t without_id[64] = {}, with_id[64] = {};
  EXPECT_EQ(hid_.ReadReport(without_id, 64), kReadOk);
  EXPECT_EQ(hid_.ReadReportWithId(with_id, 64), kReadOk);
  EXPECT_TRUE(std::equal(report.begin() + 1, report.end(), std::begin(without_id)));
  EXPECT_TRUE(std::equal(report.begin(), report.begin() + 64, std::begin(with_id)));
}

TEST_F(ReceiverTest, ReadWithoutChannelReturns128AtOnceAndTouchesNothing) {
  uint8_t buf[64];
  std::fill(std::begin(buf), std::end(buf), uint8_t{0xEE});
  EXPECT_EQ(hid_.ReadReport(buf, 64), kReadNotOpen);
  EXPECT_EQ(hid_.ReadReportWithId(buf, 64), kReadNotOpen);
  EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](uint8_t b) { return b == 0xEE; }));
}

TEST_F(ReceiverTest, TimedOutReadLeavesTheBufferAndALateReportGoesToTheNextRead) {
  const auto device = bus_.AddDevice({SimHidBus::InterfacePath(0x3A7C, 0x3208, u"1"), 0x3A7C, 0x3208});
  ASSERT_EQ(hid_.Connect(), 1);
  ASSERT_EQ(hid_.OpenChannels(), 1);
  hid_.SetReadTimeout(60);
  uint8_t buf[64];
  std::fill(std::begin(buf), std::end(buf), uint8_t{0xEE});
  uint32_t code = 0;
  const long long waited = ElapsedMs([&] { code = hid_.ReadReport(buf, 64); });
  EXPECT_EQ(code, kReadTimeout);
  EXPECT_GE(waited, 55);
  // The report comes after the read has given up: the buffer stays as it
  // was, and the report waits for the next read.
  bus_.InjectInput(device, Padded(Bytes({0x00, 0x77}), 65));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(hid_.ReadReport(buf, 64), kReadOk);
  EXPECT_EQ(buf[0], 0x77);
}
