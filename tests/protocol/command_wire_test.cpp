// Command reports as the receiver sees them, byte for byte, and what the
// builders dump to the trace.
#include <functional>

#include "common/sim_fixture.h"
#include "protocol/transactions.h"

// Checks outgoing command reports against hand-built byte strings, then checks the text the trace
// receives. The first test runs a table of builder calls, each on its own simulated bus and
// receiver, and compares the single logged report with the expected wire bytes. The other two
// capture trace output: first from TraceHex alone, then from the boot builders, where the two CRC
// variants must leave nothing.
TEST(CommandWire, EveryBuilderPutsTheExactBytesOnTheWire) {
  const std::vector<uint8_t> block = Ramp(46, 0x40);
  const std::vector<uint8_t> long_data = Ramp(100, 0x01);
  const uint16_t block_crc = Crc16(block.data(), 46);

  // Multi-byte fields go low byte first: 46 is 2E 00, the CRC fills the upper half of the same
  // four-byte field, and 0xC000 becomes 00 C0 00 00.
  std::vector<uint8_t> data_crc_report =
      Bytes({0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x2E, 0x00, block_crc & 0xFF, block_crc >> 8,
             0x00, 0xC0, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00});
  data_crc_report.insert(data_crc_report.end(), block.begin(), block.end());
  // 18 leading bytes plus 46 data bytes make 64, so one zero brings the report to 65.
  data_crc_report.push_back(0x00);

  // Command 195 is 0xC3, and the length field must show the cut value 0x2E (46), not the 100
  // passed in.
  std::vector<uint8_t> clamped =
      Bytes({0x00, 0x05, 0xC3, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00});
  clamped.insert(clamped.end(), long_data.begin(), long_data.begin() + 46);

  struct Case {
    const char* name;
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
    SimHidBus bus;
    ReceiverConfig config;
    // The mode must be in the config before AddReceiver takes it.
    config.start_mode = c.mode;
    ReceiverModel& model = bus.AddReceiver(config);
    CHid hid(bus);
    ASSERT_EQ(hid.Connect(), 1);
    ASSERT_EQ(hid.OpenChannels(), 1);
    EXPECT_NE(c.send(hid), 0);
    const auto log = model.OutputLog();
    // Stops the test here if the log is empty, since log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], c.wire);
  }
}

TEST(TraceHex, OneLinePerByteThenALoneLineBreak) {
  CaptureTraceSink sink;
  // Declared after the sink, so the scope is destroyed first and never outlives what it points to.
  ScopedTraceSink scope(&sink);
  const uint8_t bytes[] = {0x05, 0x0A};
  TraceHex(bytes, 2);
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"05 ", "0A ", "\n"}));
  sink.Clear();
  TraceHex(bytes, 0);
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"\n"}));
}

TEST_F(ReceiverTest, BuildersDumpWhatTheySendExceptTheCrcCarryingOnes) {
  OpenBoot();
  const uint8_t data[2] = {0xAB, 0xCD};
  SendBootCommand(hid_, data, 2, 0, 0, 0x41, 0);
  std::vector<std::string> expected = {"05 ", "41 ", "00 ", "00 ", "00 ", "02 "};
  // These zeros complete the 17 header bytes: six above plus eleven. The report ID and the padding
  // do not appear in the dump.
  for (int i = 0; i < 11; ++i) expected.push_back("00 ");
  expected.insert(expected.end(), {"AB ", "CD ", "\n"});
  EXPECT_EQ(trace_.Lines(), expected);

  // Without this, the first builder's lines would still be there and the emptiness check would
  // fail.
  trace_.Clear();
  SendBootCommandCrc(hid_, data, 2, 0, 0, 0x41, 0);
  SendBootDataCrc(hid_, data, 2, 0, 0, 0x41, 0);
  EXPECT_TRUE(trace_.Lines().empty());
}
