// Command reports as the receiver sees them, byte for byte, and the report
// mechanics of CHid underneath them.
#include <functional>
#include <thread>

#include "sim_fixture.h"
#include "protocol/transactions.h"

namespace {

std::vector<uint8_t> Padded(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

std::vector<uint8_t> Ramp(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

}  // namespace

// Each expected report starts with the report ID. In a boot report the command is byte 2, the
// length word bytes 6 to 9, and the data starts at byte 18. The two numbers before the command
// swap places on the wire: in the block case 0xC000 fills bytes 10 to 13 and 0x10 bytes 14 to 17,
// low byte first.
TEST(CommandWire, EveryBuilderPutsTheExactBytesOnTheWire) {
  const std::vector<uint8_t> block = Ramp(46, 0x40);
  const std::vector<uint8_t> long_data = Ramp(100, 0x01);
  const uint16_t block_crc = Crc16(block.data(), 46);

  std::vector<uint8_t> data_crc_report =
      Bytes({0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x2E, 0x00, block_crc & 0xFF, block_crc >> 8,
             0x00, 0xC0, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00});
  // 18 leading bytes and 46 of data make 64; the zero pushed next brings the report to its full 65
  // bytes.
  data_crc_report.insert(data_crc_report.end(), block.begin(), block.end());
  data_crc_report.push_back(0x00);

  std::vector<uint8_t> clamped =
      Bytes({0x00, 0x05, 0xC3, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00});
  // The length field also says 0x2E (46), not the 100 asked for, so the header agrees with the
  // data that is really sent. Its upper half stays zero because this builder adds no CRC.
  clamped.insert(clamped.end(), long_data.begin(), long_data.begin() + 46);

  struct Case {
    const char* name;
    // The mode the receiver starts in, which has to suit the sender: boot commands go out as 65
    // bytes with ID 0x00, application commands as 64 bytes with ID 0x81.
    ReceiverMode mode;
    std::function<int(CHid&)> send;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"reset: 17 bytes after the report ID", ReceiverMode::Boot,
       [](CHid& h) { return SendBootCommand(h, nullptr, 0, 0, 0, CMD_RESET, 0); },
       Padded(Bytes({0x00, 0x05, 0x07}), 65)},
      {"query: count in len and size, still 17 bytes", ReceiverMode::Boot,
       [](CHid& h) { return SendBootCommand(h, nullptr, 2, 0, 2, CMD_BOOT_GET_PID, 0); },
       Padded(Bytes({0x00, 0x05, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02}), 65)},
      {"erase: CRC of no bytes in the high half of len", ReceiverMode::Boot,
       [](CHid& h) { return SendBootCommandCrc(h, nullptr, 0, 0, 0xC000, CMD_ERASE, 0); },
       Padded(Bytes({0x00, 0x05, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xC0}),
              65)},
      {"block: CRC and length in len, all 64 payload bytes", ReceiverMode::Boot,
       [&](CHid& h) { return SendBootDataCrc(h, block.data(), 46, 0x10, 0xC000, 3, 0); },
       data_crc_report},
      {"length 100 is cut to 46 data bytes", ReceiverMode::Boot,
       [&](CHid& h) { return SendBootCommand(h, long_data.data(), 100, 0, 0, 195, 0); },
       Padded(clamped, 65)},
      {"version query: 64 bytes, report ID 0x81", ReceiverMode::Application,
       [](CHid& h) { return SendAppCommand(h, nullptr, 8, 0, 8, CMD_APP_GET_PID, 0); },
       Padded(Bytes({0x81, 0x04, 0x01, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08}), 64)},
      {"switch to boot mode", ReceiverMode::Application,
       [](CHid& h) { return SendAppCommand(h, nullptr, 0, 0, 0, CMD_ENTER_BOOT, 0); },
       Padded(Bytes({0x81, 0x04, 0x0C, 0x00}), 64)},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus, receiver and CHid for each case. An output report keeps bytes of the one before
    // it, so the zero padding expected here holds only for the first send of a CHid.
    SimHidBus bus;
    ReceiverConfig config;
    config.start_mode = c.mode;
    ReceiverModel& model = bus.AddReceiver(config);
    CHid hid(bus);
    ASSERT_EQ(hid.Connect(), 1);
    ASSERT_EQ(hid.OpenChannels(), 1);
    EXPECT_NE(c.send(hid), 0);
    const auto log = model.OutputLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], c.wire);
  }
}

// The dump starts after the report ID and ends with the data, not with the report: 17 header
// bytes, the two data bytes, then the line break. OpenBoot has already cleared the trace, so the
// lines of connecting don't count.
TEST_F(ReceiverTest, BuildersDumpWhatTheySendExceptTheCrcCarryingOnes) {
  OpenBoot();
  const uint8_t data[2] = {0xAB, 0xCD};
  SendBootCommand(hid_, data, 2, 0, 0, 0x41, 0);
  std::vector<std::string> expected = {"05 ", "41 ", "00 ", "00 ", "00 ", "02 "};
  for (int i = 0; i < 11; ++i) expected.push_back("00 ");
  expected.insert(expected.end(), {"AB ", "CD ", "\n"});
  EXPECT_EQ(trace_.Lines(), expected);

  trace_.Clear();
  SendBootCommandCrc(hid_, data, 2, 0, 0, 0x41, 0);
  SendBootDataCrc(hid_, data, 2, 0, 0, 0x41, 0);
  EXPECT_TRUE(trace_.Lines().empty());
}

// The report isn't cleared between sends. A command without data goes out with the old block still
// behind it, and its length field of 0 is what tells that those bytes don't belong to it.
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
    // Never connected, so it has no channel: each write returns 0 and nothing reaches the bus.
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
  // For the application report the count of 64 includes the ID, so 0x81 is followed by 63 payload
  // bytes and the last payload byte is not sent.
  std::vector<uint8_t> app = {0x81};
  app.insert(app.end(), payload.begin(), payload.begin() + 63);
  EXPECT_EQ(w[0].bytes, app);
  // Here the count of 17 leaves out the ID, and the report still goes out at its full 65 bytes.
  // Just the 17 bytes handed over are compared.
  ASSERT_EQ(w[1].bytes.size(), 65u);
  EXPECT_EQ(w[1].bytes[0], 0x00);
  EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 17, w[1].bytes.begin() + 1));
  // The raw write takes the ID as an argument and puts all 64 payload bytes behind it, 65 in
  // total.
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
  // Injected twice because each of the two reads below uses up one report.
  ASSERT_TRUE(bus_.InjectInput(device, report));
  uint8_t without_id[64] = {}, with_id[64] = {};
  EXPECT_EQ(hid_.ReadReport(without_id, 64), kReadOk);
  EXPECT_EQ(hid_.ReadReportWithId(with_id, 64), kReadOk);
  // The report runs from 0x10 to 0x50. Without its ID the buffer holds 0x11 to 0x50; with it, 0x10
  // to 0x4F, as the 65th byte no longer fits.
  EXPECT_TRUE(std::equal(report.begin() + 1, report.end(), std::begin(without_id)));
  EXPECT_TRUE(std::equal(report.begin(), report.begin() + 64, std::begin(with_id)));
}

TEST_F(ReceiverTest, ReadWithoutChannelReturns128AtOnceAndTouchesNothing) {
  uint8_t buf[64];
  // 0xEE marks the buffer, so a read that wrote anything, even zeros, would show.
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
  // The limit sits 5 ms below the time-out to allow for timer rounding and for ElapsedMs dropping
  // fractions. There is no upper limit, since a busy machine may take longer.
  EXPECT_GE(waited, 55);
  // The report comes after the read has given up: the buffer stays as it
  // was, and the report waits for the next read.
  bus_.InjectInput(device, Padded(Bytes({0x00, 0x77}), 65));
  // Gives a read that was still pending time to write into the buffer, which the next check would
  // catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(hid_.ReadReport(buf, 64), kReadOk);
  // 0x77 was byte 1 of the report; ReadReport drops the ID, so it lands at index 0.
  EXPECT_EQ(buf[0], 0x77);
}
