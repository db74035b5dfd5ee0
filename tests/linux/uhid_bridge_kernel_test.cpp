// The simulated receiver on a real kernel: served through /dev/uhid by the
// bridge (in this process) or by vantrel-virtual-receiver (in another), and
// reached the way the updater reaches a real one, through LinuxHidPlatform,
// CHid and the transactions. Runs inside the kernel tier's guest; skips
// where /dev/uhid cannot be opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/conversation.h"
#include "common/dat_file.h"
#include "common/recording_window.h"
#include "diag/trace.h"
#include "firmware/device_state.h"
#include "firmware/firmware_image.h"
#include "hid/hid.h"
#include "platform/linux/linux_hid_platform.h"
#include "platform/linux/uhid_device.h"
#include "platform/linux/uhid_receiver_bridge.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Emulation is slow: the kernel may take seconds to add a device.
constexpr milliseconds kAppear{20000};
constexpr milliseconds kEventWait{20000};
// "It ends" bounds, far above what each wait needs.
constexpr milliseconds kEndBound{60000};

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The receiver's boot-mode replies, as BootGetPID leaves them.
uint16_t BootProductCode(CHid& hid) {
  uint8_t code[2] = {};
  if (BootGetPID(hid, code, 2) != 1) return 0;
  return LoadLe16(code);
}

void ExpectZoneHoldsImage(const Bytes& zone, const Bytes& image) {
  ASSERT_GE(zone.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), zone.begin())) << "image not in the zone";
}

// Blocks [0, written) of the image in the zone, the rest of the image's
// range still erased: what an update cut short leaves.
void ExpectZoneCutAt(const Bytes& zone, const Bytes& image, size_t written) {
  ASSERT_GE(zone.size(), image.size());
  const auto cut = static_cast<std::ptrdiff_t>(written);
  const auto end = static_cast<std::ptrdiff_t>(image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + cut, zone.begin()));
  EXPECT_TRUE(std::all_of(zone.begin() + cut, zone.begin() + end,
                          [](uint8_t b) { return b == 0xFF; }));
}

// Waits until a search no longer finds the receiver.
bool GoneWithin(CHid& hid, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (hid.Connect() != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

class BridgeKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UhidDevice::Available()) GTEST_SKIP() << "/dev/uhid cannot be opened here";
  }

  CaptureTraceSink trace_;
  ScopedTraceSink scoped_{&trace_};
  LinuxHidPlatform platform_;
};

// --- the bridge in this process --------------------------------------------------

struct ModeCase {
  const char* name;
  ReceiverMode mode;
  uint16_t product_id;
};

class BridgeDiscoveryTest : public BridgeKernelTest,
                            public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BridgeDiscoveryTest, SearchFindsTheVirtualReceiverAndItAnswersThroughTheKernel) {
  ReceiverConfig config;
  config.start_mode = GetParam().mode;
  config.product_code = 0x6011;
  config.app_version = 0x000000D4;
  UhidReceiverBridge bridge(config);
  // Another HID device of the same maker comes first in the search.
  UhidDevice other;
  ASSERT_TRUE(other.Create("other", kSimReceiverVendorId, 0x1111, ReceiverBootModeDescriptor()));
  ASSERT_FALSE(other.WaitHidraw(kAppear).empty());

  bridge.Model().PlugIn();
  const std::string node = bridge.WaitOnBus(GetParam().mode, kAppear);
  ASSERT_FALSE(node.empty()) << bridge.Error();

  CHid hid(platform_);
  ASSERT_EQ(hid.Connect(), 1);
  EXPECT_EQ(Utf16ToUtf8(hid.DevicePath()), node);
  EXPECT_EQ(hid.Ids().vid, kSimReceiverVendorId);
  EXPECT_EQ(hid.Ids().pid, GetParam().product_id);
  ASSERT_EQ(hid.OpenChannels(), 1);

  if (GetParam().mode == ReceiverMode::Application) {
    uint8_t pid[8] = {};
    ASSERT_EQ(AppGetPID(hid, pid, 8), 1);
    EXPECT_EQ(LoadLe16(pid), 0x6011);
    EXPECT_EQ(LoadLe32(pid + 4), 0x000000D4u);
  } else {
    EXPECT_EQ(BootProductCode(hid), 0x6011);
  }
  EXPECT_EQ(bridge.Model().Refused(), 0u) << "a report crossed the kernel in the wrong shape";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BridgeDiscoveryTest,
    ::testing::Values(ModeCase{"ApplicationMode", ReceiverMode::Application, kSimAppProductId},
                      ModeCase{"BootMode", ReceiverMode::Boot, kSimBootProductId}),
    [](const ::testing::TestParamInfo<ModeCase>& p) { return p.param.name; });

TEST_F(BridgeKernelTest, EnterBootMakesTheReceiverLeaveAndComeBackAsTheBootLoader) {
  ReceiverConfig config;
  config.product_code = 0x600A;
  UhidReceiverBridge bridge(config);
  RecordingWindow window;
  CHid hid(platform_);
  hid.SetNotifyTarget(&window);
  EXPECT_EQ(hid.Connect(), 0);
  ASSERT_NE(hid.Registration(), nullptr);

  bridge.Model().PlugIn();
  ASSERT_FALSE(bridge.WaitOnBus(ReceiverMode::Application, kAppear).empty()) << bridge.Error();
  EXPECT_TRUE(window.Take(kDeviceArrival, kEventWait));
  ASSERT_EQ(hid.Connect(), 1);
  ASSERT_EQ(hid.OpenChannels(), 1);
  uint8_t pid[8] = {};
  ASSERT_EQ(AppGetPID(hid, pid, 8), 1);
  // What --exit-after-reset goes by: the node is held open and was spoken to.
  EXPECT_TRUE(bridge.GetStatus().open);
  EXPECT_GE(bridge.GetStatus().reports, 1u);

  ASSERT_NE(SendAppCommand(hid, nullptr, 0, 0, 0, CMD_ENTER_BOOT, 0), 0);
  EXPECT_TRUE(window.Take(kDeviceRemoveComplete, kEventWait));
  EXPECT_TRUE(window.Take(kDeviceArrival, kEventWait));
  ASSERT_FALSE(bridge.WaitOnBus(ReceiverMode::Boot, kAppear).empty()) << bridge.Error();
  EXPECT_EQ(bridge.GetStatus().appearances, 2u);

  ASSERT_EQ(hid.Connect(), 1);
  EXPECT_EQ(hid.Ids().pid, kSimBootProductId);
  ASSERT_EQ(hid.OpenChannels(), 1);
  EXPECT_EQ(BootProductCode(hid), 0x600A);
  EXPECT_EQ(bridge.Model().Refused(), 0u);
}

TEST_F(BridgeKernelTest, FullConversationWritesTheImageAndTheReceiverComesBackUpdated) {
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  config.app_zone_addr = 0x4000;
  config.zone_size = 0x3000;
  config.next_version = 0x000000D7;
  UhidReceiverBridge bridge(config);
  bridge.Model().PlugIn();
  ASSERT_FALSE(bridge.WaitOnBus(ReceiverMode::Boot, kAppear).empty()) << bridge.Error();

  CHid hid(platform_);
  ASSERT_TRUE(ConnectToReceiver(hid, kSimBootProductId, kAppear));
  // Not a multiple of 46, longer than the 4096 bytes of the CRC check.
  const Bytes image = Pattern(5000, 12345);
  ASSERT_NO_FATAL_FAILURE(WriteImageByCommands(hid, image, 0x4000));

  ASSERT_FALSE(bridge.WaitOnBus(ReceiverMode::Application, kAppear).empty()) << bridge.Error();
  ASSERT_TRUE(ConnectToReceiver(hid, kSimAppProductId, kAppear));
  uint8_t pid[8] = {};
  ASSERT_EQ(AppGetPID(hid, pid, 8), 1);
  EXPECT_EQ(LoadLe32(pid + 4), 0x000000D7u);

  ExpectZoneHoldsImage(bridge.Model().Zone(), image);
  EXPECT_TRUE(bridge.Model().UpdateVerified());
  EXPECT_EQ(bridge.Model().CommandCount(CMD_WRITE_FLASH), (5000u + 45) / 46);
  EXPECT_EQ(bridge.Model().Refused(), 0u);
}

TEST_F(BridgeKernelTest, ReceiverRemovedDuringTheBlockWritesFailsTheNextTransactionsInBoundedTime) {
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  config.zone_size = 0x3000;
  UhidReceiverBridge bridge(config);
  // Gone for good on receiving the 20th block.
  ReceiverFault fault;
  fault.action = FaultAction::Disappear;
  fault.code = CMD_WRITE_FLASH;
  fault.from_nth = 20;
  fault.times = 1;
  bridge.Model().AddFault(fault);
  bridge.Model().PlugIn();
  ASSERT_FALSE(bridge.WaitOnBus(ReceiverMode::Boot, kAppear).empty()) << bridge.Error();

  CHid hid(platform_);
  ASSERT_TRUE(ConnectToReceiver(hid, kSimBootProductId, kAppear));
  const Bytes image = Pattern(2000, 777);
  const uint32_t size = static_cast<uint32_t>(image.size());
  ASSERT_EQ(BootErase(hid, 0, size), 1);

  uint32_t offset = 0;
  for (; offset < size; offset += kMaxCommandData) {
    const uint32_t n = std::min<uint32_t>(kMaxCommandData, size - offset);
    const auto start = Clock::now();
    const int written = BootWriteFlash(hid, image.data() + offset, offset, n, size);
    EXPECT_LT(MsSince(start), kEndBound.count()) << "a block write did not end";
    if (written != 1) break;
  }
  EXPECT_EQ(offset, 19u * kMaxCommandData) << "the failure is not the block it was removed at";
  ASSERT_TRUE(bridge.WaitOffBus(kAppear));

  // Writes fail; reads wait out their time-out and find nothing.
  const auto start = Clock::now();
  EXPECT_FALSE(BootTransact(hid, CMD_WRITE_FINISH, nullptr, 0, 0, 0, nullptr, 0, 0));
  EXPECT_EQ(BootWriteFlash(hid, image.data(), 0, kMaxCommandData, size), 0);
  EXPECT_EQ(BootReset(hid), 0);
  EXPECT_LT(MsSince(start), kEndBound.count());
  const Bytes command(64, 0x11);
  EXPECT_EQ(hid.WriteRawReport(command.data(), 0x00, 64), 0);
  EXPECT_EQ(hid.Connect(), 0) << "a departed receiver was found";

  // Nothing verified the unfinished image.
  ExpectZoneCutAt(bridge.Model().Zone(), image, offset);
  EXPECT_FALSE(bridge.Model().UpdateVerified());
}

// --- programs in other processes ---------------------------------------------------

// A program from the build tree when it is there, from PATH otherwise (the
// kernel tier's guest has them in /opt/bin).
std::string Program(const std::string& built, const std::string& name) {
  return access(built.c_str(), X_OK) == 0 ? built : name;
}

// One run of a program, its output to files when asked; killed when the
// test ends without waiting for it.
class ChildProcess {
 public:
  // As `err_file`: standard error closed.
  static constexpr const char* kClosed = "<closed>";
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& out_file = "", const std::string& err_file = "") {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No terminal: questions get no answer and progress comes as lines.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!out_file.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (err_file == kClosed) {
      posix_spawn_file_actions_addclose(&actions, 2);
    } else if (!err_file.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0 || exit_status_ >= 0; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // The exit status, or -1 when it still runs after `timeout`.
  int Wait(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Running()) {
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return exit_status_;
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

 private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

class VirtualReceiverProcess : public ChildProcess {
 public:
  explicit VirtualReceiverProcess(const std::vector<std::string>& args)
      : ChildProcess(Program(VU_VIRTUAL_RECEIVER_PATH, "vantrel-virtual-receiver"), args) {}
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VirtualReceiverToolTest : public BridgeKernelTest {
 protected:
  void SetUp() override {
    BridgeKernelTest::SetUp();
    if (IsSkipped()) return;
    char dir[] = "/tmp/vu-vrecv.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    for (const char* name : {"ready", "zone", "ready2", "zone2", "fw.dat", "out", "err",
                             "ready-1", "zone-1", "ready-2", "zone-2", "ready-3", "zone-3",
                             "ready-4", "zone-4", "played.jsonl", "verdict", "record"}) {
      unlink((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
  }

  // Waits for the ready file; its contents name the hidraw node.
  std::string WaitReady(VirtualReceiverProcess& tool, const std::string& name = "ready") {
    const auto deadline = Clock::now() + kAppear;
    while (Clock::now() < deadline) {
      const std::string text = ReadFile(dir_ + "/" + name);
      if (!text.empty()) return text;
      if (!tool.Running()) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return "";
  }

  std::string dir_;
};

TEST_F(VirtualReceiverToolTest, WholeUpdateFromApplicationModeThenTheToolEndsWithTheZoneDumped) {
  VirtualReceiverProcess tool({"--mode", "app", "--product", "0x6011", "--version", "0xD2",
                               "--next-version", "0xD7", "--zone-size", "0x3000",
                               "--ready-file", dir_ + "/ready", "--dump-zone", dir_ + "/zone",
                               "--exit-after-reset"});
  ASSERT_TRUE(tool.Started());
  const std::string ready = WaitReady(tool);
  ASSERT_EQ(ready.rfind("/dev/hidraw", 0), 0u) << "ready file: '" << ready << "'";

  const Bytes image = Pattern(4500, 4242);
  {
    CHid hid(platform_);
    ASSERT_TRUE(ConnectToReceiver(hid, kSimAppProductId, kAppear));
    EXPECT_EQ(Utf16ToUtf8(hid.DevicePath()) + "\n", ready);
    uint8_t pid[8] = {};
    ASSERT_EQ(AppGetPID(hid, pid, 8), 1);
    EXPECT_EQ(LoadLe16(pid), 0x6011);
    EXPECT_EQ(LoadLe32(pid + 4), 0xD2u);

    ASSERT_NE(SendAppCommand(hid, nullptr, 0, 0, 0, CMD_ENTER_BOOT, 0), 0);
    ASSERT_TRUE(ConnectToReceiver(hid, kSimBootProductId, kAppear));
    EXPECT_EQ(BootProductCode(hid), 0x6011);
    ASSERT_NO_FATAL_FAILURE(WriteImageByCommands(hid, image, 0x4000));

    // It comes back in application mode with the new version, and stays
    // while it is open here.
    ASSERT_TRUE(ConnectToReceiver(hid, kSimAppProductId, kAppear));
    ASSERT_EQ(AppGetPID(hid, pid, 8), 1);
    EXPECT_EQ(LoadLe32(pid + 4), 0xD7u);
    EXPECT_TRUE(tool.Running());
  }  // closed: the tool ends
  EXPECT_EQ(tool.Wait(kEndBound), 0);
  const std::string zone = ReadFile(dir_ + "/zone");
  EXPECT_EQ(zone.size(), 0x3000u);
  ExpectZoneHoldsImage(Bytes(zone.begin(), zone.end()), image);
}

TEST_F(VirtualReceiverToolTest, RemovedMidWriteThenStoppedBySigtermWithThePartialZoneDumped) {
  VirtualReceiverProcess tool({"--mode=boot", "--zone-size=0x1000", "--disappear-at-write=3",
                               "--ready-file", dir_ + "/ready", "--dump-zone", dir_ + "/zone"});
  ASSERT_TRUE(tool.Started());
  ASSERT_FALSE(WaitReady(tool).empty());

  CHid hid(platform_);
  ASSERT_TRUE(ConnectToReceiver(hid, kSimBootProductId, kAppear));
  const Bytes image = Pattern(400, 99);
  const uint32_t size = static_cast<uint32_t>(image.size());
  ASSERT_EQ(BootErase(hid, 0, size), 1);
  ASSERT_EQ(BootWriteFlash(hid, image.data(), 0, 46, size), 1);
  ASSERT_EQ(BootWriteFlash(hid, image.data() + 46, 46, 46, size), 1);
  const auto start = Clock::now();
  EXPECT_EQ(BootWriteFlash(hid, image.data() + 92, 92, 46, size), 0);
  EXPECT_FALSE(BootTransact(hid, CMD_WRITE_FINISH, nullptr, 0, 0, 0, nullptr, 0, 0));
  EXPECT_LT(MsSince(start), kEndBound.count());
  EXPECT_TRUE(GoneWithin(hid, kAppear));
  EXPECT_TRUE(tool.Running()) << "the receiver left the bus, not the program";

  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Wait(kEndBound), 0);
  const std::string zone = ReadFile(dir_ + "/zone");
  ASSERT_EQ(zone.size(), 0x1000u);
  ExpectZoneCutAt(Bytes(zone.begin(), zone.end()), image, 92);
}

// --- vantrel-update against vantrel-virtual-receiver ---------------------------------

constexpr uint32_t kZoneAddr = 0x4000;
constexpr uint32_t kRegion = 0x1400;  // past the 4096 bytes of the CRC check

// A firmware file of the pattern that `seed` picks, for the zone at
// kZoneAddr, written at `path`; the update writes image bytes [zone address,
// image_end) into the zone, and those are returned.
Bytes WriteDat(const std::string& path, uint32_t version, uint32_t type, uint32_t seed) {
  const DatFile dat = MakeDat(version, type, kZoneAddr, kRegion, seed);
  EXPECT_TRUE(WriteDatFile(path, dat)) << "cannot write " << path;
  return Bytes(dat.image.begin() + kZoneAddr, dat.image.end());
}

class UpdateProgramTest : public VirtualReceiverToolTest {
 protected:
  int RunUpdate(const std::string& dat, milliseconds bound) {
    return RunProgram({"--yes", "--wait", "30", "update", dat}, bound);
  }
  int RunProgram(const std::vector<std::string>& args, milliseconds bound) {
    ChildProcess update(Program(VU_UPDATE_PATH, "vantrel-update"), args, dir_ + "/out",
                        dir_ + "/err");
    EXPECT_TRUE(update.Started());
    const int code = update.Wait(bound);
    out_ = ReadFile(dir_ + "/out");
    err_ = ReadFile(dir_ + "/err");
    return code;
  }
  // The reason lines on standard error, which also carries the terminal's
  // question and progress.
  std::vector<std::string> Reasons() const {
    std::vector<std::string> reasons;
    size_t at = 0;
    while (at < err_.size()) {
      const size_t end = std::min(err_.find('\n', at), err_.size());
      const std::string line = err_.substr(at, end - at);
      if (line.rfind("vantrel-update: ", 0) == 0) reasons.push_back(line);
      at = end + 1;
    }
    return reasons;
  }

  std::string out_;
  std::string err_;
};

TEST_F(UpdateProgramTest, UpdatesTheVirtualReceiverFromApplicationMode) {
  VirtualReceiverProcess tool({"--mode", "app", "--product", "0x600A", "--version", "0xD2",
                               "--next-version", "0xD7", "--zone-addr", "0x4000",
                               "--ready-file", dir_ + "/ready", "--dump-zone", dir_ + "/zone",
                               "--exit-after-reset"});
  ASSERT_TRUE(tool.Started());
  ASSERT_FALSE(WaitReady(tool).empty());
  const Bytes region = WriteDat(dir_ + "/fw.dat", 0x000000D7, 0x600A, 2024);

  EXPECT_EQ(RunUpdate(dir_ + "/fw.dat", milliseconds(180000)), 0)
      << "stdout:\n" << out_ << "stderr:\n" << err_;
  EXPECT_TRUE(Reasons().empty()) << err_;
  // The receiver came back, the updater let go of it: the tool ends.
  EXPECT_EQ(tool.Wait(kEndBound), 0);
  const std::string zone = ReadFile(dir_ + "/zone");
  ExpectZoneHoldsImage(Bytes(zone.begin(), zone.end()), region);
}

// Started with standard error closed and the trace on: the hidraw node the
// program opens never takes descriptor 2, so the trace's text never reaches
// the receiver as reports. The receiver's record holds its commands alone,
// and the update succeeds.
TEST_F(UpdateProgramTest, StandardErrorClosedBesideAHidrawNodeSendsTheReceiverNothingButCommands) {
  VirtualReceiverProcess tool({"--mode", "app", "--product", "0x600A", "--version", "0xD2",
                               "--next-version", "0xD7", "--zone-addr", "0x4000",
                               "--ready-file", dir_ + "/ready", "--dump-zone", dir_ + "/zone",
                               "--record", dir_ + "/record", "--exit-after-reset"});
  ASSERT_TRUE(tool.Started());
  ASSERT_FALSE(WaitReady(tool).empty());
  const Bytes region = WriteDat(dir_ + "/fw.dat", 0x000000D7, 0x600A, 2027);

  ChildProcess update(Program(VU_UPDATE_PATH, "vantrel-update"),
                      {"--trace", "--yes", "--wait", "30", "update", dir_ + "/fw.dat"},
                      dir_ + "/out", ChildProcess::kClosed);
  ASSERT_TRUE(update.Started());
  EXPECT_EQ(update.Wait(milliseconds(180000)), 0) << ReadFile(dir_ + "/out");
  EXPECT_EQ(tool.Wait(kEndBound), 0);
  const std::string record = ReadFile(dir_ + "/record");
  size_t at = 0, commands = 0;
  while (at < record.size()) {
    const size_t end = std::min(record.find('\n', at), record.size());
    const std::string line = record.substr(at, end - at);
    EXPECT_TRUE(line.rfind("app ", 0) == 0 || line.rfind("boot ", 0) == 0)
        << "not a command: " << line;
    ++commands;
    at = end + 1;
  }
  EXPECT_GT(commands, 0u);
  const std::string zone = ReadFile(dir_ + "/zone");
  ExpectZoneHoldsImage(Bytes(zone.begin(), zone.end()), region);
}

// --- a recording played as the receiver ---------------------------------------------

// The recordings: brought into the guest by the tier, the source tree's
// elsewhere.
std::string RecordingsDir() {
  if (access("/opt/data/receiver.dat", R_OK) == 0) return "/opt/data";
  return VU_RECORDINGS_DIR;
}

// `text` with one hex digit of the 5th block's report changed: the command
// line sends the file's byte where the recording has another.
std::string WithFifthBlockAltered(const std::string& text) {
  std::string out;
  int blocks = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    const size_t report = line.find("\"report\":\"0005030000");  // CMD_WRITE_FLASH
    if (line.find("\"type\":\"write\"") != std::string::npos && report != std::string::npos &&
        ++blocks == 5) {
      char& digit = line[report + 10 + 40];  // byte 20, in the block's data
      digit = digit == '0' ? '1' : '0';
    }
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

struct PlayCase {
  const char* name;
  bool altered;
  int tool_status;                 // vantrel-virtual-receiver's
  bool update_succeeds;
  std::vector<std::string> said;   // in the verdict, in order
};

// The dialog's recording of an update from application mode (the dialog
// update.exe runs, with the device paths of the Windows back end) played as
// the receiver through /dev/uhid to the command line on hidraw: it ends as
// recorded; altered by a byte, the receiver ends at that block with where
// and what differs, and the update fails rather than going on.
TEST_F(UpdateProgramTest, PlaysTheDialogsRecordingAsTheReceiverToTheCommandLine) {
  const std::string dir = RecordingsDir();
  const std::string recorded = ReadFile(dir + "/dialog-application.jsonl");
  ASSERT_FALSE(recorded.empty()) << "no recording in " << dir;
  const PlayCase cases[] = {
      {"altered", true, 3, false,
       {"differs\n", "the replay differs from the recording at event ", ", step writing block 5:",
        "\n  expected: 00 05 03 00", "\n  sent:     00 05 03 00",
        "\n  first difference at byte 20 of 65"}},
      {"as_recorded", false, 0, true, {"as recorded\n", "the replay ended as recorded ("}},
  };
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir_ + "/ready").c_str());
    unlink((dir_ + "/verdict").c_str());
    std::ofstream(dir_ + "/played.jsonl", std::ios::binary)
        << (c.altered ? WithFifthBlockAltered(recorded) : recorded);
    VirtualReceiverProcess tool({"--play", dir_ + "/played.jsonl", "--ready-file", dir_ + "/ready",
                                 "--verdict", dir_ + "/verdict"});
    ASSERT_TRUE(tool.Started());
    ASSERT_FALSE(WaitReady(tool).empty());

    const int code = RunProgram({"--yes", "--allow-reinstall", "--wait", "30", "update",
                                 dir + "/receiver.dat"},
                                milliseconds(180000));
    EXPECT_NE(code, -1) << "the update did not end";
    EXPECT_EQ(code == 0, c.update_succeeds) << "stdout:\n" << out_ << "stderr:\n" << err_;
    tool.Signal(SIGTERM);  // after the end, changes nothing
    EXPECT_EQ(tool.Wait(kEndBound), c.tool_status);
    const std::string verdict = ReadFile(dir_ + "/verdict");
    size_t at = 0;
    for (const std::string& part : c.said) {
      const size_t found = verdict.find(part, at);
      ASSERT_NE(found, std::string::npos) << "no \"" << part << "\" in:\n" << verdict;
      at = found + part.size();
    }
  }
}

TEST_F(UpdateProgramTest, ReceiverRemovedMidWriteEndsTheUpdateWithAOneLineReason) {
  VirtualReceiverProcess tool({"--mode", "app", "--disappear-at-write", "20", "--ready-file",
                               dir_ + "/ready", "--dump-zone", dir_ + "/zone"});
  ASSERT_TRUE(tool.Started());
  ASSERT_FALSE(WaitReady(tool).empty());
  const Bytes region = WriteDat(dir_ + "/fw.dat", 0x000000D7, 0x600A, 2025);

  const auto start = Clock::now();
  const int code = RunUpdate(dir_ + "/fw.dat", milliseconds(180000));
  EXPECT_NE(code, -1) << "the update did not end";
  EXPECT_NE(code, 0) << "stdout:\n" << out_;
  EXPECT_LT(MsSince(start), 180000);
  // One line, the program's name first, and it is about the write.
  const std::vector<std::string> reasons = Reasons();
  ASSERT_EQ(reasons.size(), 1u) << err_;
  EXPECT_NE(reasons[0].find("did not accept a block of the image"), std::string::npos) << err_;
  // It is the last thing said.
  EXPECT_EQ(err_.size() - err_.rfind(reasons[0]), reasons[0].size() + 1) << err_;

  // The receiver is gone, not the program serving it; what was written
  // before the removal is in the zone, nothing after it.
  EXPECT_TRUE(tool.Running());
  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Wait(kEndBound), 0);
  const std::string zone = ReadFile(dir_ + "/zone");
  ExpectZoneCutAt(Bytes(zone.begin(), zone.end()), region, 19 * kMaxCommandData);
}

// Two receivers, each in a USB port of its own: the updater lists both with
// their ports, refuses to guess which to update, and with --port updates the
// chosen one through its restart while the other's flash stays as it was.
TEST_F(UpdateProgramTest, UpdatesTheReceiverOnTheChosenPortAndLeavesTheOtherAlone) {
  const std::string chosen_port = "usb-0000:00:14.0-1";
  const std::string other_port = "usb-0000:00:14.0-2";
  const std::vector<std::string> common = {"--mode", "app", "--product", "0x600A", "--version",
                                           "0xD2", "--next-version", "0xD7", "--zone-addr",
                                           "0x4000"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The kernel's physical path carries the interface, as a USB one does.
  VirtualReceiverProcess chosen(with({"--phys", chosen_port + "/input0", "--ready-file",
                                      dir_ + "/ready", "--dump-zone", dir_ + "/zone",
                                      "--exit-after-reset"}));
  VirtualReceiverProcess other(with({"--phys", other_port + "/input0", "--ready-file",
                                     dir_ + "/ready2", "--dump-zone", dir_ + "/zone2"}));
  ASSERT_TRUE(chosen.Started() && other.Started());
  const std::string chosen_node = WaitReady(chosen);
  const std::string other_node = WaitReady(other, "ready2");
  ASSERT_FALSE(chosen_node.empty() || other_node.empty());

  ASSERT_EQ(RunProgram({"--json", "list"}, kEndBound), 0) << err_;
  const nlohmann::json listed = nlohmann::json::parse(out_);
  std::map<std::string, std::string> port_of_node;
  for (const nlohmann::json& r : listed.at("receivers")) port_of_node[r.at("node")] = r.at("port");
  EXPECT_EQ(port_of_node[chosen_node.substr(0, chosen_node.find('\n'))], chosen_port) << out_;
  EXPECT_EQ(port_of_node[other_node.substr(0, other_node.find('\n'))], other_port) << out_;

  const Bytes region = WriteDat(dir_ + "/fw.dat", 0x000000D7, 0x600A, 2026);
  EXPECT_EQ(RunProgram({"--yes", "update", dir_ + "/fw.dat"}, kEndBound), 1);
  EXPECT_NE(err_.find("2 receivers are present"), std::string::npos) << err_;
  EXPECT_NE(err_.find("port " + chosen_port), std::string::npos) << err_;
  EXPECT_NE(err_.find("port " + other_port), std::string::npos) << err_;

  EXPECT_EQ(RunProgram({"--yes", "--wait", "30", "--port", chosen_port, "update",
                        dir_ + "/fw.dat"},
                       milliseconds(180000)),
            0)
      << "stdout:\n" << out_ << "stderr:\n" << err_;
  EXPECT_EQ(chosen.Wait(kEndBound), 0);
  const std::string zone = ReadFile(dir_ + "/zone");
  ExpectZoneHoldsImage(Bytes(zone.begin(), zone.end()), region);

  ASSERT_TRUE(other.Running());
  other.Signal(SIGTERM);
  EXPECT_EQ(other.Wait(kEndBound), 0);
  const std::string other_zone = ReadFile(dir_ + "/zone2");
  // What a receiver of that configuration holds before anyone writes to it.
  ReceiverConfig config;
  config.app_zone_addr = 0x4000;
  UhidReceiverBridge untouched(config);
  EXPECT_TRUE(Bytes(other_zone.begin(), other_zone.end()) == untouched.Model().Zone())
      << "the other receiver's flash changed";
}

// The receiver pulled out at the first, a middle and the last block, then
// plugged in again: it comes back in its boot loader, and running the update
// again as the failure said writes the whole image and restarts it.
TEST_F(UpdateProgramTest, RunningTheUpdateAgainAfterARemovalFinishesIt) {
  constexpr uint32_t kBlocks = (kRegion + kMaxCommandData - 1) / kMaxCommandData;
  for (uint32_t block : {1u, kBlocks / 2, kBlocks}) {
    SCOPED_TRACE("gone at block " + std::to_string(block));
    unlink((dir_ + "/ready").c_str());
    unlink((dir_ + "/zone").c_str());
    VirtualReceiverProcess tool({"--mode", "app", "--next-version", "0xD7", "--disappear-at-write",
                                 std::to_string(block), "--ready-file", dir_ + "/ready",
                                 "--dump-zone", dir_ + "/zone", "--exit-after-reset"});
    ASSERT_TRUE(tool.Started());
    ASSERT_FALSE(WaitReady(tool).empty());
    const Bytes region = WriteDat(dir_ + "/fw.dat", 0x000000D7, 0x600A, 3000 + block);

    EXPECT_EQ(RunUpdate(dir_ + "/fw.dat", milliseconds(180000)), 1) << err_;
    EXPECT_NE(err_.find("the receiver stays in its boot loader, run the update again"),
              std::string::npos)
        << err_;

    tool.Signal(SIGUSR1);
    EXPECT_EQ(RunUpdate(dir_ + "/fw.dat", milliseconds(180000)), 0)
        << "stdout:\n" << out_ << "stderr:\n" << err_;
    EXPECT_NE(out_.find("Receiver back in application mode: product 0x600A, firmware 2.15"),
              std::string::npos)
        << out_;
    EXPECT_EQ(tool.Wait(kEndBound), 0);
    const std::string zone = ReadFile(dir_ + "/zone");
    ExpectZoneHoldsImage(Bytes(zone.begin(), zone.end()), region);
  }
}

// Four receivers on four ports updated by one command, each through its own
// restart: one pulled out mid-write fails alone, the three others end with
// the image, and plugged in again the fourth is finished by the next run.
TEST_F(UpdateProgramTest, AllReceiversAtOnceOneRemovedMidWriteIsReportedThenRecovered) {
  constexpr int kReceivers = 4;
  constexpr int kPulled = 3;  // its port's number
  std::vector<std::unique_ptr<VirtualReceiverProcess>> tools;
  for (int n = 1; n <= kReceivers; ++n) {
    std::vector<std::string> args = {
        "--mode", "app", "--product", "0x600A", "--version", "0xD2", "--next-version", "0xD7",
        "--zone-addr", "0x4000", "--phys", "usb-0000:00:14.0-" + std::to_string(n) + "/input0",
        "--ready-file", dir_ + "/ready-" + std::to_string(n), "--dump-zone",
        dir_ + "/zone-" + std::to_string(n), "--exit-after-reset"};
    if (n == kPulled) args.insert(args.end(), {"--disappear-at-write", "40"});
    tools.push_back(std::make_unique<VirtualReceiverProcess>(args));
    ASSERT_TRUE(tools.back()->Started());
  }
  for (int n = 1; n <= kReceivers; ++n) {
    ASSERT_FALSE(WaitReady(*tools[n - 1], "ready-" + std::to_string(n)).empty()) << n;
  }
  const Bytes region = WriteDat(dir_ + "/fw.dat", 0x000000D7, 0x600A, 2040);
  const std::vector<std::string> all = {"--yes", "--all", "--wait", "30", "update",
                                        dir_ + "/fw.dat"};

  EXPECT_EQ(RunProgram(all, milliseconds(240000)), 1) << "stdout:\n" << out_ << "stderr:\n" << err_;
  const std::vector<std::string> reasons = Reasons();
  ASSERT_EQ(reasons.size(), 1u) << err_;
  EXPECT_EQ(reasons[0].rfind("vantrel-update: usb-0000:00:14.0-3: the receiver did not accept a "
                             "block of the image (block 40 of ",
                             0),
            0u)
      << err_;
  EXPECT_NE(out_.find("Updated: 3 of 4 receivers"), std::string::npos) << out_;
  for (int n = 1; n <= kReceivers; ++n) {
    if (n == kPulled) continue;
    SCOPED_TRACE("port " + std::to_string(n));
    EXPECT_EQ(tools[n - 1]->Wait(kEndBound), 0);
    const std::string zone = ReadFile(dir_ + "/zone-" + std::to_string(n));
    ExpectZoneHoldsImage(Bytes(zone.begin(), zone.end()), region);
  }

  // Plugged in again it is in its boot loader, the only receiver left; the
  // same command finishes it.
  ASSERT_TRUE(tools[kPulled - 1]->Running());
  tools[kPulled - 1]->Signal(SIGUSR1);
  EXPECT_EQ(RunProgram(all, milliseconds(240000)), 0) << "stdout:\n" << out_ << "stderr:\n" << err_;
  EXPECT_NE(out_.find("usb-0000:00:14.0-3  product 0x600A  in its boot loader -> 2.15  updated"),
            std::string::npos)
      << out_;
  EXPECT_EQ(tools[kPulled - 1]->Wait(kEndBound), 0);
  const std::string zone = ReadFile(dir_ + "/zone-" + std::to_string(kPulled));
  ExpectZoneHoldsImage(Bytes(zone.begin(), zone.end()), region);
}

}  // namespace
