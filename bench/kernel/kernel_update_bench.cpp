// The kernel figure of the benchmarks, run inside the kernel-level tier: the
// simulated receiver served through /dev/uhid, and for each image size
//   - a raw loop on its hidraw node: write one block report, read its reply,
//     with plain write() and read();
//   - the boot-mode update command by command through CHid on the Linux back
//     end, the blocks timed.
// It prints one "KBENCH fig6" line per size to the tier's log, which
// scripts/bench.sh copies into docs/performance.md. The guest's absolute
// times mean nothing (emulated processor); the ratio of the two medians is
// the figure. It fails only when the update does not go through.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/crc_list.h"
#include "firmware/device_state.h"
#include "hid/hid.h"
#include "platform/linux/linux_hid_platform.h"
#include "platform/linux/uhid_device.h"
#include "platform/linux/uhid_receiver_bridge.h"
#include "platform/sim/receiver_model.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kZoneAddr = 0x4000;
constexpr auto kAppear = 20s;  // emulation is slow to add a device

std::vector<uint8_t> Image(uint32_t n) { return PatternBytes(n, 0x2545F491u); }

// The output report of one block as the receiver's boot loader takes it.
std::vector<uint8_t> BlockReport(const std::vector<uint8_t>& image, uint32_t offset) {
  const uint32_t size = static_cast<uint32_t>(image.size());
  const uint32_t n = std::min<uint32_t>(kMaxCommandData, size - offset);
  std::vector<uint8_t> report(1 + kCommandReportSize, 0);
  report[1] = kBootCommandType;
  CommandHeader header;
  header.cmd = CMD_WRITE_FLASH;
  header.len = n | uint32_t{Crc16(image.data() + offset, static_cast<int>(n))} << 16;
  header.size = size;
  header.address = offset;
  header.Store(&report[1 + kCommandHeaderOffset]);
  std::memcpy(&report[1 + kCommandDataOffset], image.data() + offset, n);
  return report;
}

// The median of the blocks' times, in microseconds: an emulated machine on a
// busy host stalls now and then, and the median leaves those stalls out.
double MedianUs(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  return std::chrono::duration<double, std::micro>(times[times.size() / 2]).count();
}

// Microseconds per block of the raw loop; negative when a transfer fails.
double RawLoop(const std::string& node, const std::vector<std::vector<uint8_t>>& reports) {
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t reply[128];
  std::vector<Clock::duration> times;
  for (const auto& report : reports) {
    const auto start = Clock::now();
    if (::write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size()) ||
        ::read(fd, reply, sizeof reply) <= 0) {
      ::close(fd);
      return -1;
    }
    times.push_back(Clock::now() - start);
  }
  ::close(fd);
  return MedianUs(times);
}

bool ConnectBoot(CHid& hid) {
  const auto deadline = Clock::now() + kAppear;
  while (Clock::now() < deadline) {
    if (hid.Connect() == 1 && hid.Ids().pid == kBootModeProductId) {
      return hid.OpenChannels() == 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The update's commands; the median microseconds of its block writes, or
// negative when a command fails.
double Update(CHid& hid, const std::vector<uint8_t>& image) {
  const uint32_t size = static_cast<uint32_t>(image.size());
  uint8_t boot_h_init[16] = {};
  if (!BootTransact(hid, CMD_GET_ZONE_INFO, nullptr, 0, 0, 0, boot_h_init, 16, 0)) return -1;
  if (BootErase(hid, 0, size) != 1) return -2;
  std::vector<Clock::duration> times;
  for (uint32_t offset = 0; offset < size; offset += kMaxCommandData) {
    const uint32_t n = std::min<uint32_t>(kMaxCommandData, size - offset);
    const auto start = Clock::now();
    if (BootWriteFlash(hid, image.data() + offset, offset, n, size) != 1) return -3;
    times.push_back(Clock::now() - start);
  }
  if (!BootTransact(hid, CMD_WRITE_FINISH, nullptr, 0, 0, 0, nullptr, 0, 0)) return -4;
  uint8_t crc_list[20];
  CrcListFor(image, crc_list);
  uint8_t crc[2] = {};
  if (!BootTransact(hid, CMD_CHECK_CRC, crc_list, 20, 0, 20, crc, 2, 0) ||
      LoadLe16(crc) != Crc16(image.data(), 4096)) {
    return -5;
  }
  if (BootReset(hid) != 1) return -6;
  return MedianUs(times);
}

bool RunSize(uint32_t kib) {
  const uint32_t size = kib * 1024;
  const std::vector<uint8_t> image = Image(size);
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  config.app_zone_addr = kZoneAddr;
  config.zone_size = std::max<uint32_t>(config.zone_size, size);
  config.keep_output_log = false;
  UhidReceiverBridge bridge(config);
  bridge.Model().PlugIn();
  const std::string node = bridge.WaitOnBus(ReceiverMode::Boot, kAppear);
  if (node.empty()) {
    std::printf("KBENCH fig6 kib=%u failed: the receiver did not appear\n", kib);
    return false;
  }

  std::vector<std::vector<uint8_t>> reports;
  for (uint32_t offset = 0; offset < size; offset += kMaxCommandData) {
    reports.push_back(BlockReport(image, offset));
  }
  // First, while nothing else holds the node: every reply goes to this loop.
  const double raw_us = RawLoop(node, reports);

  LinuxHidPlatform platform;
  CHid hid(platform);
  const double update_us = ConnectBoot(hid) ? Update(hid, image) : -10;
  if (raw_us <= 0 || update_us <= 0) {
    std::printf("KBENCH fig6 kib=%u failed: raw %.0f update %.0f\n", kib, raw_us, update_us);
    return false;
  }
  std::printf("KBENCH fig6 kib=%u blocks=%zu update_us_per_block=%.1f raw_us_per_block=%.1f "
              "ratio=%.3f\n",
              kib, reports.size(), update_us, raw_us, update_us / raw_us);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  if (!UhidDevice::Available()) {
    std::printf("KBENCH fig6 skipped: /dev/uhid cannot be opened here\n");
    return 0;
  }
  bool ok = true;
  for (uint32_t kib : {8u, 64u, 256u}) ok = RunSize(kib) && ok;
  return ok ? 0 : 1;
}
