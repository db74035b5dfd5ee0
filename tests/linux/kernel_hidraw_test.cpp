// The Linux back end on a real kernel: devices made through /dev/uhid appear
// as hidraw nodes, and CHid over LinuxHidPlatform finds them, talks to them
// in both report-ID conventions, times out and hears them come and go. Runs
// inside the kernel tier's guest; skips where /dev/uhid cannot be opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/recording_window.h"
#include "diag/trace.h"
#include "firmware/device_state.h"
#include "hid/hid.h"
#include "platform/linux/linux_hid_platform.h"
#include "platform/linux/uhid_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Emulation is slow: the kernel may take seconds to add a device.
constexpr milliseconds kAppear{20000};
constexpr milliseconds kEventWait{20000};

Bytes Pattern(size_t n, uint8_t first) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + 3 * i);
  return bytes;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class KernelHidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UhidDevice::Available()) GTEST_SKIP() << "/dev/uhid cannot be opened here";
  }

  // Creates a device and waits for its hidraw node.
  std::string Plug(UhidDevice& device, uint16_t vendor, uint16_t product, const Bytes& descriptor) {
    if (!device.Create("kernel test device", vendor, product, descriptor)) {
      ADD_FAILURE() << device.Error();
      return "";
    }
    const std::string node = device.WaitHidraw(kAppear);
    EXPECT_FALSE(node.empty()) << "no hidraw node for " << std::hex << vendor << ":" << product;
    return node;
  }

  // A receiver found and its channels open, as CheckDevice leaves them.
  void Connect(CHid& hid) {
    ASSERT_EQ(hid.Connect(), 1);
    ASSERT_EQ(hid.OpenChannels(), 1);
  }

  CaptureTraceSink trace_;
  ScopedTraceSink scoped_{&trace_};
  LinuxHidPlatform platform_;
};

// --- discovery -----------------------------------------------------------------

struct ModeCase {
  const char* name;
  uint16_t product;
  Bytes descriptor;
};

class KernelDiscoveryTest : public KernelHidTest,
                            public ::testing::WithParamInterface<ModeCase> {};

TEST_P(KernelDiscoveryTest, FindsTheReceiverAndPassesOverOtherHidDevices) {
  // Other devices come first in udev's order, so the search must walk past
  // them: one of another maker, one of ours with a foreign product ID.
  UhidDevice foreign, same_vendor, receiver;
  const std::string foreign_node = Plug(foreign, 0x1234, 0x5678, ReceiverBootModeDescriptor());
  const std::string other_node = Plug(same_vendor, 0x3A7C, 0x1111, ReceiverBootModeDescriptor());
  ASSERT_FALSE(HasFailure());

  CHid hid(platform_);
  EXPECT_EQ(hid.Connect(), 0) << "matched a device that is not the receiver";

  const std::string node = Plug(receiver, 0x3A7C, GetParam().product, GetParam().descriptor);
  ASSERT_FALSE(node.empty());

  // The snapshot holds every hidraw node, each with its /dev path.
  InterfaceSet set = platform_.OpenInterfaceSet();
  ASSERT_NE(set, nullptr);
  std::vector<std::string> paths;
  for (uint32_t i = 0; platform_.EnumInterface(set, i); ++i) {
    uint32_t size = 0;
    EXPECT_FALSE(platform_.GetInterfaceDetail(set, i, nullptr, 0, &size));
    std::vector<uint8_t> detail(size);
    EXPECT_FALSE(platform_.GetInterfaceDetail(set, i, detail.data(), size - 1, nullptr));
    ASSERT_TRUE(platform_.GetInterfaceDetail(set, i, detail.data(), size, nullptr));
    std::u16string path(reinterpret_cast<const char16_t*>(detail.data() + kDetailPathOffset));
    paths.push_back(Utf16ToUtf8(path));
  }
  platform_.CloseInterfaceSet(set);
  EXPECT_THAT(paths, ::testing::IsSupersetOf({foreign_node, other_node, node}));

  // The nodes can be told by their IDs without being opened.
  EXPECT_EQ(HidrawNodesWithId(0x3A7C, GetParam().product), std::vector<std::string>{node});
  EXPECT_EQ(HidrawNodesWithId(0x1234, 0x5678), std::vector<std::string>{foreign_node});
  EXPECT_TRUE(HidrawNodesWithId(0x3A7C, 0x9999).empty());

  HidHandle handle = kInvalidHidHandle;
  ASSERT_EQ(hid.FindDevice(&handle), 1);
  EXPECT_NE(handle, kInvalidHidHandle);
  platform_.Close(handle);
  EXPECT_EQ(Utf16ToUtf8(hid.DevicePath()), node);
  EXPECT_EQ(hid.Ids().vid, 0x3A7C);
  EXPECT_EQ(hid.Ids().pid, GetParam().product);
  // The foreign devices were opened, looked at and let go.
  EXPECT_GE(trace_.Count("HIDAttrib.VendorID------>:1234 HIDAttrib.ProductID-> 5678\n"), 1u);
  EXPECT_GE(trace_.Count("HIDAttrib.VendorID------>:3a7c HIDAttrib.ProductID-> 1111\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KernelDiscoveryTest,
    ::testing::Values(ModeCase{"ApplicationMode", 0x3109, ReceiverAppModeDescriptor()},
                      ModeCase{"BootMode", 0x3208, ReceiverBootModeDescriptor()}),
    [](const ::testing::TestParamInfo<ModeCase>& p) { return p.param.name; });

// --- report transfer -------------------------------------------------------------

TEST_F(KernelHidTest, ApplicationModeReportsRoundTripWithTheirIds) {
  UhidDevice receiver;
  ASSERT_FALSE(Plug(receiver, 0x3A7C, 0x3109, ReceiverAppModeDescriptor()).empty());
  CHid hid(platform_);
  Connect(hid);

  // Output: 64 bytes, ID 0x81 first, then the first 63 command bytes.
  const Bytes command = Pattern(64, 0x10);
  ASSERT_NE(hid.WriteAppReport(command.data(), 64), 0);
  auto out = receiver.WaitOutput(kEventWait);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, Cat({0x81}, Bytes(command.begin(), command.begin() + 63)));

  // Input: the device sends ID 2 and 64 bytes.
  const Bytes payload = Pattern(64, 0x20);
  ASSERT_TRUE(receiver.SendInput(Cat({0x02}, payload)));
  uint8_t buf[64] = {};
  ASSERT_EQ(hid.ReadReportWithId(buf, 64), kReadOk);
  EXPECT_EQ(Bytes(buf, buf + 64), Cat({0x02}, Bytes(payload.begin(), payload.begin() + 63)));

  ASSERT_TRUE(receiver.SendInput(Cat({0x02}, payload)));
  ASSERT_EQ(hid.ReadReport(buf, 64), kReadOk);
  EXPECT_EQ(Bytes(buf, buf + 64), payload);
}

TEST_F(KernelHidTest, BootModeReportsRoundTripWithoutIds) {
  UhidDevice receiver;
  ASSERT_FALSE(Plug(receiver, 0x3A7C, 0x3208, ReceiverBootModeDescriptor()).empty());
  CHid hid(platform_);
  Connect(hid);

  // Output: hidraw takes the 0x00 report-ID byte first and hands the report
  // on as it got it; the USB stack drops that byte before the wire.
  const Bytes command = Pattern(64, 0x30);
  ASSERT_NE(hid.WriteReport(command.data(), 17), 0);
  auto out = receiver.WaitOutput(kEventWait);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 65u);
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 18),
            Cat({0x00}, Bytes(command.begin(), command.begin() + 17)));

  ASSERT_NE(hid.WriteRawReport(command.data(), 0x00, 64), 0);
  out = receiver.WaitOutput(kEventWait);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, Cat({0x00}, command));

  // Input: the device sends 64 bare bytes; CHid sees them behind a 0x00.
  const Bytes payload = Pattern(64, 0x40);
  ASSERT_TRUE(receiver.SendInput(payload));
  uint8_t buf[64] = {};
  ASSERT_EQ(hid.ReadReport(buf, 64), kReadOk);
  EXPECT_EQ(Bytes(buf, buf + 64), payload);

  ASSERT_TRUE(receiver.SendInput(payload));
  ASSERT_EQ(hid.ReadReportWithId(buf, 64), kReadOk);
  EXPECT_EQ(Bytes(buf, buf + 64), Cat({0x00}, Bytes(payload.begin(), payload.begin() + 63)));
}

TEST_F(KernelHidTest, DeviceAnswersEachCommandAsARequestReplyExchange) {
  // The device's side answers every output report at once with an input
  // report built from it, the way the receiver answers commands.
  UhidDevice receiver;
  receiver.SetOutputHandler([&receiver](const Bytes& report) {
    Bytes reply(report.begin() + 1, report.end());  // drop the 0x00 ID byte
    for (auto& b : reply) b = static_cast<uint8_t>(~b);
    receiver.SendInput(reply);
  });
  ASSERT_FALSE(Plug(receiver, 0x3A7C, 0x3208, ReceiverBootModeDescriptor()).empty());
  CHid hid(platform_);
  Connect(hid);

  for (uint8_t round = 0; round < 5; ++round) {
    const Bytes command = Pattern(64, round);
    ASSERT_NE(hid.WriteRawReport(command.data(), 0x00, 64), 0);
    uint8_t reply[64] = {};
    ASSERT_EQ(hid.ReadReport(reply, 64), kReadOk) << "round " << int(round);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(reply[i], static_cast<uint8_t>(~command[i]));
  }
}

TEST_F(KernelHidTest, ReadWithoutReportTimesOutAndLaterReportsQueueInOrder) {
  UhidDevice receiver;
  ASSERT_FALSE(Plug(receiver, 0x3A7C, 0x3208, ReceiverBootModeDescriptor()).empty());
  CHid hid(platform_);
  Connect(hid);
  ASSERT_EQ(hid.ReadTimeout(), 200u);

  uint8_t buf[64];
  std::fill(std::begin(buf), std::end(buf), 0xCC);
  const auto start = Clock::now();
  EXPECT_EQ(hid.ReadReport(buf, 64), kReadTimeout);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(195));
  EXPECT_LT(waited, milliseconds(5000));
  for (uint8_t b : buf) ASSERT_EQ(b, 0xCC) << "a timed-out read wrote the buffer";

  for (uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(receiver.SendInput(Bytes(64, n)));
  for (uint8_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(hid.ReadReport(buf, 64), kReadOk);
    EXPECT_EQ(buf[0], n);
  }
}

TEST_F(KernelHidTest, DepartedReceiverFailsWritesAndReadsWaitOutTheirTimeOut) {
  UhidDevice receiver;
  ASSERT_FALSE(Plug(receiver, 0x3A7C, 0x3208, ReceiverBootModeDescriptor()).empty());
  CHid hid(platform_);
  Connect(hid);

  // A report already queued when the receiver leaves is still delivered.
  ASSERT_TRUE(receiver.SendInput(Bytes(64, 0x5A)));
  receiver.Destroy();

  uint8_t buf[64] = {};
  ASSERT_EQ(hid.ReadReport(buf, 64), kReadOk);
  EXPECT_EQ(buf[0], 0x5A);

  std::fill(std::begin(buf), std::end(buf), 0xCC);
  const auto start = Clock::now();
  EXPECT_EQ(hid.ReadReport(buf, 64), kReadTimeout);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(195)) << "a departed device must not end the wait early";
  EXPECT_LT(waited, milliseconds(5000));
  for (uint8_t b : buf) ASSERT_EQ(b, 0xCC);

  const Bytes command = Pattern(64, 1);
  EXPECT_EQ(hid.WriteRawReport(command.data(), 0x00, 64), 0);
  EXPECT_EQ(hid.WriteAppReport(command.data(), 64), 0);
}

// --- device-change events ------------------------------------------------------

TEST_F(KernelHidTest, ArrivalAndRemovalReachTheRegisteredWindow) {
  RecordingWindow window;
  {
    CHid hid(platform_);
    hid.SetNotifyTarget(&window);
    EXPECT_EQ(hid.Connect(), 0);
    ASSERT_NE(hid.Registration(), nullptr);

    UhidDevice receiver;
    ASSERT_FALSE(Plug(receiver, 0x3A7C, 0x3109, ReceiverAppModeDescriptor()).empty());
    EXPECT_TRUE(window.Take(kDeviceArrival, kEventWait));
    EXPECT_EQ(hid.Connect(), 1);

    // Leaving and coming back in the other mode, as the receiver does when
    // it restarts into its boot loader.
    ASSERT_FALSE(Plug(receiver, 0x3A7C, 0x3208, ReceiverBootModeDescriptor()).empty());
    EXPECT_TRUE(window.Take(kDeviceRemoveComplete, kEventWait));
    EXPECT_TRUE(window.Take(kDeviceArrival, kEventWait));
    EXPECT_EQ(hid.Connect(), 1);
    EXPECT_EQ(hid.Ids().pid, 0x3208);

    receiver.Destroy();
    EXPECT_TRUE(window.Take(kDeviceRemoveComplete, kEventWait));
  }  // CHid unregisters here

  // Nothing reaches the window once the registration is gone.
  UhidDevice later;
  ASSERT_FALSE(Plug(later, 0x3A7C, 0x3109, ReceiverAppModeDescriptor()).empty());
  later.Destroy();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(window.Pending(), 0u);
}

}  // namespace
