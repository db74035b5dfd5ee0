// Report transfer on a descriptor that keeps message boundaries as hidraw
// does (a SOCK_SEQPACKET pair): the layout of what a read delivers, the
// bounded wait, the queue, and a peer that has gone. The same operations are
// run against real hidraw nodes by the kernel-level tests.
#include "platform/linux/hidraw_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/hid_platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A read's time-out that no test outlasts: a read that is not ended by a
// report (or a failure) shows as a hung test, never as a figure compared
// with the clock on a machine that may be loaded.
constexpr uint32_t kLongerThanTheTest = 3600000;

class HidrawIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ours_ = fds[0];
    device_ = fds[1];
    ASSERT_EQ(fcntl(ours_, F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    if (ours_ >= 0) close(ours_);
    if (device_ >= 0) close(device_);
  }
  void DeviceSends(const std::vector<uint8_t>& report) {
    ASSERT_EQ(write(device_, report.data(), report.size()),
              static_cast<ssize_t>(report.size()));
  }
  int ours_ = -1;
  int device_ = -1;
};

std::vector<uint8_t> Payload(size_t n, uint8_t first) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

TEST_F(HidrawIoTest, UnnumberedReportGetsZeroIdInFrontNumberedPassesThrough) {
  // Boot mode: 64 payload bytes, no ID on the wire.
  DeviceSends(Payload(64, 1));
  std::array<uint8_t, 65> report{};
  ASSERT_EQ(ReadHidrawReport(ours_, false, report.data(), 65, 1000), kReadOk);
  EXPECT_EQ(report[0], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(report.begin() + 1, report.end()), Payload(64, 1));

  // Application mode: the ID byte 2 comes first from the device itself.
  std::vector<uint8_t> numbered = Payload(65, 0x40);
  numbered[0] = 0x02;
  DeviceSends(numbered);
  ASSERT_EQ(ReadHidrawReport(ours_, true, report.data(), 65, 1000), kReadOk);
  EXPECT_EQ(std::vector<uint8_t>(report.begin(), report.end()), numbered);
}

TEST_F(HidrawIoTest, ShortReportIsZeroFilledLongReportIsCut) {
  DeviceSends({0xAA, 0xBB});
  std::array<uint8_t, 8> report;
  report.fill(0xCC);
  ASSERT_EQ(ReadHidrawReport(ours_, false, report.data(), 8, 1000), kReadOk);
  EXPECT_EQ(report, (std::array<uint8_t, 8>{0x00, 0xAA, 0xBB, 0, 0, 0, 0, 0}));

  DeviceSends(Payload(100, 0));
  std::array<uint8_t, 66> big;
  big.fill(0xCC);
  ASSERT_EQ(ReadHidrawReport(ours_, true, big.data(), 65, 1000), kReadOk);
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 65), Payload(65, 0));
  EXPECT_EQ(big[65], 0xCC) << "wrote past the capacity";
}

TEST_F(HidrawIoTest, NoReportTimesOutUntouchedAndALaterReportWaitsForTheNextRead) {
  std::array<uint8_t, 65> report;
  report.fill(0xCC);
  const auto start = Clock::now();
  EXPECT_EQ(ReadHidrawReport(ours_, false, report.data(), 65, 200), kReadTimeout);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(195));
  for (uint8_t b : report) ASSERT_EQ(b, 0xCC);

  DeviceSends(Payload(64, 7));
  ASSERT_EQ(ReadHidrawReport(ours_, false, report.data(), 65, 200), kReadOk);
  EXPECT_EQ(report[1], 7);
}

TEST_F(HidrawIoTest, QueuedReportsAreReadOldestFirstWithoutWaiting) {
  for (uint8_t n = 1; n <= 3; ++n) DeviceSends(std::vector<uint8_t>(64, n));
  std::array<uint8_t, 65> report{};
  for (uint8_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(ReadHidrawReport(ours_, false, report.data(), 65, kLongerThanTheTest), kReadOk);
    EXPECT_EQ(report[1], n);
  }
}

TEST_F(HidrawIoTest, ReportArrivingDuringTheWaitEndsIt) {
  std::thread device([this] {
    std::this_thread::sleep_for(milliseconds(100));
    DeviceSends(Payload(64, 9));
  });
  std::array<uint8_t, 65> report{};
  EXPECT_EQ(ReadHidrawReport(ours_, false, report.data(), 65, kLongerThanTheTest), kReadOk);
  EXPECT_EQ(report[1], 9);
  device.join();
}

TEST_F(HidrawIoTest, GoneDeviceDeliversWhatWasQueuedThenWaitsOutTheTimeOut) {
  DeviceSends(Payload(64, 3));
  close(device_);
  device_ = -1;
  std::array<uint8_t, 65> report{};
  ASSERT_EQ(ReadHidrawReport(ours_, false, report.data(), 65, 200), kReadOk);
  EXPECT_EQ(report[1], 3);

  report.fill(0xCC);
  const auto start = Clock::now();
  EXPECT_EQ(ReadHidrawReport(ours_, false, report.data(), 65, 200), kReadTimeout);
  EXPECT_GE(Clock::now() - start, milliseconds(195)) << "a gone device must not end the wait early";
  for (uint8_t b : report) ASSERT_EQ(b, 0xCC);
}

TEST_F(HidrawIoTest, WriteHandsOverTheWholeReportInOnePiece) {
  std::vector<uint8_t> report = Payload(65, 0);
  ASSERT_TRUE(WriteHidrawReport(ours_, report.data(), 65));
  std::array<uint8_t, 128> got{};
  ASSERT_EQ(read(device_, got.data(), got.size()), 65);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 65), report);

  EXPECT_FALSE(WriteHidrawReport(-1, report.data(), 65));
}

TEST(HidrawIoClosedTest, InvalidDescriptorFailsTheWaitAtOnce) {
  std::array<uint8_t, 65> report{};
  EXPECT_EQ(ReadHidrawReport(-1, false, report.data(), 65, kLongerThanTheTest), kReadWaitFailed);
}

}  // namespace
