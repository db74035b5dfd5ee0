// Retries, re-sends, acceptance tests and trace lines of each transaction,
// against a receiver that stays silent, answers other commands, or answers
// with wrong header bytes.
#include <cstdarg>
#include <cstdio>
#include <functional>

#include "common/sim_fixture.h"
#include "protocol/transactions.h"

namespace {

struct ReplySpec {
  uint16_t cmd_params;
  uint8_t lead = 0;  // 0 in boot mode, the report ID 2 in application mode
  uint8_t type = 5;
  uint16_t cmd = 0;
};

// An input report as the platform delivers it: report-ID byte, then the
// 64-byte reply (leading byte, type, header, data).
std::vector<uint8_t> Reply(bool app_mode, ReplySpec s, std::vector<uint8_t> data = {}) {
  std::vector<uint8_t> r(65, 0);
  size_t at = 0;
  if (!app_mode) r[at++] = 0x00;  // unnumbered report: the platform puts 0 first
  r[at] = s.lead;
  r[at + 1] = s.type;
  StoreLe16(&r[at + 2], s.cmd);
  StoreLe16(&r[at + 4], s.cmd_params);
  std::copy(data.begin(), data.end(), r.begin() + static_cast<long>(at + 18));
  return r;
}

std::vector<std::vector<uint8_t>> Times(int n, const std::vector<uint8_t>& r) {
  return std::vector<std::vector<uint8_t>>(static_cast<size_t>(n), r);
}

const std::string kRecvFailed = "recv() failed with error code 0x102\n";
__attribute__((format(printf, 1, 2))) std::string Fmt(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

std::string ShortHeader(unsigned cmd, unsigned params) {
  return Fmt("---------header_ptr cmd 0x%x cmd_params 0x%x ---------- error\r\n", cmd, params);
}

std::string LongHeader(unsigned cmd, unsigned params) {
  return Fmt(
      "-------------------------------------------header_ptr cmd 0x%x cmd_params 0x%x "
      "----------------------------------- error\r\n",
      cmd, params);
}

std::string WriteFlashFinal(unsigned address, unsigned len) {
  return Fmt(
      "-------------------------------------------BootWriteFlash 0x%x len 0x%x "
      "----------------------------------- error\r\n",
      address, len);
}

struct Outcome {
  int result;
  size_t sends;
  std::vector<std::string> trace;
  uint8_t out[64];
};

// Runs `transaction` against a device that has `replies` waiting and then
// stays silent; the read time-out is short so silence costs little.
Outcome RunAgainst(bool app_mode, const std::vector<std::vector<uint8_t>>& replies,
            const std::function<int(CHid&, uint8_t* out)>& transaction) {
  SimHidBus bus;
  const uint16_t pid = app_mode ? 0x3109 : 0x3208;
  const auto device = bus.AddDevice({SimHidBus::InterfacePath(0x3A7C, pid, u"1"), 0x3A7C, pid});
  CHid hid(bus);
  EXPECT_EQ(hid.Connect(), 1);
  EXPECT_EQ(hid.OpenChannels(), 1);
  hid.SetReadTimeout(5);
  for (const auto& r : replies) bus.InjectInput(device, r);
  bus.ClearWrites();
  CaptureTraceSink trace;
  ScopedTraceSink scope(&trace);
  Outcome o{};
  o.result = transaction(hid, o.out);
  o.sends = bus.Writes().size();
  o.trace = trace.Lines();
  return o;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

TEST(Transactions, RetriesResendsAndTraceLines) {
  const std::vector<uint8_t> block(46, 0x5A);
  auto app_get_pid = [](CHid& h, uint8_t* out) { return AppGetPID(h, out, 8); };
  auto boot_get_pid = [](CHid& h, uint8_t* out) { return BootGetPID(h, out, 2); };
  auto write_flash = [&](CHid& h, uint8_t*) {
    return BootWriteFlash(h, block.data(), 0x2E, 46, 0xC000);
  };
  auto zone_info = [](CHid& h, uint8_t* out) {
    return BootTransact(h, CMD_GET_ZONE_INFO, nullptr, 0, 0, 0, out, 16, 0) ? 1 : 0;
  };
  auto reset = [](CHid& h, uint8_t*) { return BootReset(h); };

  const auto app_good = Reply(true, {257, 2, 4, 4}, {0x0A, 0x60, 0, 0, 0xD7, 0, 3, 0});
  const std::string write_final = WriteFlashFinal(0x2E, 46);

  struct Case {
    const char* name;
    bool app_mode;
    std::vector<std::vector<uint8_t>> replies;
    std::function<int(CHid&, uint8_t*)> run;
    int result;
    size_t sends;
    std::vector<std::pair<std::string, size_t>> lines;  // trace line, times
  } cases[] = {
      // AppGetPID re-sends after every failed read, the fifth included.
      {"AppGetPID, silent", true, {}, app_get_pid, 0, 6,
       {{"AppGetPID len 0x8\r\n", 1}, {kRecvFailed, 5}}},
      {"AppGetPID, other command's replies", true, Times(5, Reply(true, {12, 2, 4, 4})),
       app_get_pid, 0, 1, {{kRecvFailed, 0}, {"\n", 1 + 5}}},
      {"AppGetPID, a wrong reply then the answer", true,
       {Reply(true, {257, 2, 4, 0}), app_good}, app_get_pid, 1, 1, {{"\n", 1 + 2}}},
      {"BootGetPID, silent", false, {}, boot_get_pid, 0, 6,
       {{"BootGetPID len 0x2\r\n", 1}, {kRecvFailed, 5}}},
      // Replies are not dumped in boot mode: only the command's own dump.
      {"BootGetPID, five replies for command 3", false, Times(5, Reply(false, {3})),
       boot_get_pid, 0, 1, {{kRecvFailed, 0}, {"\n", 1}}},
      {"BootGetPID, wrong type byte", false, Times(5, Reply(false, {8, 0, 4})), boot_get_pid, 0,
       1, {{kRecvFailed, 0}}},
      {"BootGetPID, answer", false, {Reply(false, {8}, {0x11, 0x60})}, boot_get_pid, 1, 1, {}},
      // BootWriteFlash reads 20 times and never re-sends.
      {"BootWriteFlash, silent", false, {}, write_flash, 0, 1,
       {{"BootWriteFlash 0x2e len 0x2e\r\n", 1}, {write_final, 1}}},
      {"BootWriteFlash, replies for command 2", false, Times(20, Reply(false, {2})), write_flash,
       0, 1, {{LongHeader(0, 2), 20}, {"\n", 20}, {write_final, 1}}},
      {"BootWriteFlash, wrong leading byte", false, Times(20, Reply(false, {3, 1})), write_flash,
       0, 1, {{LongHeader(0, 3), 0}, {write_final, 1}}},
      {"BootWriteFlash, header error then the answer", false,
       {Reply(false, {3, 0, 5, 1}), Reply(false, {3})}, write_flash, 1, 1,
       {{LongHeader(1, 3), 1}, {write_final, 0}}},
      // BootTransact and BootReset send once. BootTransact drops a reply to
      // another command (a late one) and reads on within one read's time.
      {"BootTransact, silent", false, {}, zone_info, 0, 1, {{"\n", 1}}},
      {"BootTransact, reply for 194", false, {Reply(false, {194})}, zone_info, 0, 1,
       {{ShortHeader(0, 194), 1}}},
      {"BootTransact, a late reply for 8, then the answer", false,
       {Reply(false, {8}), Reply(false, {193})}, zone_info, 1, 1, {{ShortHeader(0, 8), 1}}},
      {"BootTransact, its own command refused", false,
       {Reply(false, {193, 0, 5, 1}), Reply(false, {193})}, zone_info, 0, 1,
       {{ShortHeader(1, 193), 1}}},
      // What is queued before the query answers nothing sent after it.
      {"BootTransact after the queue is dropped", false, {Reply(false, {193})},
       [&](CHid& h, uint8_t* out) {
         DropQueuedReplies(h);
         return zone_info(h, out);
       },
       0, 1, {{ShortHeader(0, 193), 0}}},
      {"BootTransact, wrong type byte", false, {Reply(false, {193, 0, 4})}, zone_info, 0, 1,
       {{"\n", 1}}},
      {"BootReset, silent", false, {}, reset, 0, 1, {{"\n", 1}}},
      {"BootReset, reply for 3", false, {Reply(false, {3})}, reset, 0, 1,
       {{LongHeader(0, 3), 1}}},
      {"BootReset, wrong leading byte", false, {Reply(false, {7, 2})}, reset, 0, 1,
       {{LongHeader(0, 7), 0}, {"\n", 1}}},
      {"BootReset, answer", false, {Reply(false, {7})}, reset, 1, 1, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunAgainst(c.app_mode, c.replies, c.run);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.sends, c.sends);
    for (const auto& [line, times] : c.lines) EXPECT_EQ(Count(o.trace, line), times) << line;
  }
}

// A receiver whose controller is in use sends its input (another report ID)
// on the interface the query reads: those reports are no replies and take
// none of the query's five reads, however many are queued before it.
TEST(Transactions, AppGetPidSkipsTheControllersInput) {
  std::vector<uint8_t> controller(65, 0x20);
  controller[0] = 0x01;
  const auto zero_id = Reply(true, {257, 0, 4, 4});  // leading byte 0, not the reply's ID
  const auto answer = Reply(true, {257, 2, 4, 4}, {0x0A, 0x60, 0, 0, 0xD7, 0, 0, 0});
  auto app_get_pid = [](CHid& h, uint8_t* out) { return AppGetPID(h, out, 8); };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> replies;
    int result;
  } cases[] = {
      {"twenty controller reports, then the answer", [&] {
         auto r = Times(20, controller);
         r.push_back(answer);
         return r;
       }(), 1},
      {"reports with ID 0, then the answer", [&] {
         auto r = Times(5, zero_id);
         r.push_back(answer);
         return r;
       }(), 1},
      {"controller reports only", Times(20, controller), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunAgainst(true, c.replies, app_get_pid);
    EXPECT_EQ(o.result, c.result);
    // None of them was dumped as a reply: only each command sent and, on
    // success, the answer.
    EXPECT_EQ(Count(o.trace, "\n"), o.sends + (c.result == 1 ? 1u : 0u));
    if (c.result == 1) {
      EXPECT_EQ(o.sends, 1u);
      EXPECT_EQ(LoadLe16(o.out), 0x600A);
    }
  }
}

TEST(Transactions, AcceptedRepliesCopyAtMost46Bytes) {
  std::vector<uint8_t> data(46);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x80 + i);
  const auto zone = Reply(false, {193}, data);

  Outcome o = RunAgainst(false, {zone}, [](CHid& h, uint8_t* out) {
    return BootTransact(h, CMD_GET_ZONE_INFO, nullptr, 0, 0, 0, out, 16, 0) ? 1 : 0;
  });
  EXPECT_EQ(o.result, 1);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, o.out));
  EXPECT_EQ(o.out[16], 0);

  o = RunAgainst(false, {zone}, [](CHid& h, uint8_t* out) {
    return BootTransact(h, CMD_GET_ZONE_INFO, nullptr, 0, 0, 0, out, 100, 0) ? 1 : 0;
  });
  EXPECT_TRUE(std::equal(data.begin(), data.end(), o.out));
  EXPECT_EQ(o.out[46], 0);

  o = RunAgainst(true, {Reply(true, {257, 2, 4, 4}, {0x11, 0x60, 0, 0, 0xD7, 0x00, 0x03, 0x00})},
          [](CHid& h, uint8_t* out) { return AppGetPID(h, out, 8); });
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(LoadLe16(o.out), 0x6011);
  EXPECT_EQ(LoadLe32(o.out + 4), 0x000300D7u);
}

TEST(Transactions, SwitchToBootModeReadsNothing) {
  SimHidBus bus;
  ReceiverModel& model = bus.AddReceiver({});
  CHid hid(bus);
  ASSERT_EQ(hid.Connect(), 1);
  ASSERT_EQ(hid.OpenChannels(), 1);
  SendAppCommand(hid, nullptr, 0, 0, 0, CMD_ENTER_BOOT, 0);
  EXPECT_EQ(bus.Stats().reads, 0u);
  EXPECT_TRUE(model.WaitForBus(ReceiverMode::Boot, 2000));
}

// BootErase waits for its answer within a bound: a good slow erase is
// accepted, a silent or departed receiver ends it with 0. The bound is wide
// beside the slow erase, so a loaded machine does not push that answer past
// it, and the late answer is due far beyond it.
TEST(Transactions, EraseWaitsForItsAnswerWithinABound) {
  constexpr uint32_t kLimitMs = 2000;
  struct Case {
    const char* name;
    uint32_t erase_time_ms;
    std::optional<ReceiverFault> fault;
    int result;
  } cases[] = {
      {"quick erase", 0, std::nullopt, 1},
      {"slow erase, well within the bound", 150, std::nullopt, 1},
      {"silent receiver", 0, ReceiverFault{.action = FaultAction::Silent, .code = CMD_ERASE}, 0},
      {"receiver removed during the erase", 0,
       ReceiverFault{.action = FaultAction::Disappear, .code = CMD_ERASE}, 0},
      {"answer after the bound", 0,
       ReceiverFault{.action = FaultAction::Late, .code = CMD_ERASE, .delay_ms = 600000}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidBus bus;
    ReceiverConfig config;
    config.start_mode = ReceiverMode::Boot;
    config.erase_time_ms = c.erase_time_ms;
    ReceiverModel& model = bus.AddReceiver(config);
    if (c.fault) model.AddFault(*c.fault);
    CHid hid(bus);
    ASSERT_EQ(hid.Connect(), 1);
    ASSERT_EQ(hid.OpenChannels(), 1);
    hid.SetReadTimeout(20);
    // Ends with its result (one that waited for the late answer would
    // outlast the test).
    EXPECT_EQ(BootErase(hid, 0, 0x1000, kLimitMs), c.result);
  }
}

TEST(Transactions, EraseSkipsTimeOutsAndOtherRepliesBeforeItsAnswer) {
  SimHidBus bus;
  const auto device =
      bus.AddDevice({SimHidBus::InterfacePath(0x3A7C, 0x3208, u"1"), 0x3A7C, 0x3208});
  CHid hid(bus);
  ASSERT_EQ(hid.Connect(), 1);
  ASSERT_EQ(hid.OpenChannels(), 1);
  hid.SetReadTimeout(5);
  bus.InjectInput(device, Reply(false, {3}));
  bus.InjectInput(device, Reply(false, {4, 0, 4}));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bus.InjectInput(device, Reply(false, {4}));
  });
  EXPECT_EQ(BootErase(hid, 0, 0x100, 2000), 1);
  later.join();
  EXPECT_EQ(bus.Writes().size(), 1u);
}

TEST(Transactions, EraseEndsAtOnceWhenItCannotSendOrRead) {
  SimHidBus bus;
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  bus.AddReceiver(config);
  CHid never_opened(bus);
  EXPECT_EQ(BootErase(never_opened, 0, 0x100), 0);

  CHid no_read_channel(bus);
  ASSERT_EQ(no_read_channel.Connect(), 1);
  bus.SetDeviceFaults(no_read_channel.DevicePath(), {.refused_access = kHidAccessRead});
  ASSERT_EQ(no_read_channel.OpenChannels(), 0);
  // Ended by the missing channel: a wait for the limit, an hour here,
  // would outlast the test.
  EXPECT_EQ(BootErase(no_read_channel, 0, 0x100, 3600000), 0);
}
