// Figure 1: the host's own cost of one block. BootWriteFlash through CHid and
// the simulated bus against a receiver that answers at once, so that
// everything measured is the host's: building the report and its CRC, the
// write, the bus, the model's bookkeeping and the read of the reply.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/figures.h"
#include "firmware/device_state.h"
#include "hid/hid.h"
#include "platform/sim/sim_hid_bus.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Enough blocks for a steady 99th percentile; one pass over the image in a
// quick run.
constexpr uint32_t kMinSamples = 30000;

void HostRoundTrip(benchmark::State& state) {
  const uint32_t kib = static_cast<uint32_t>(state.range(0));
  const uint32_t size = kib * 1024;
  SimHidBus bus;
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  config.app_zone_addr = kBenchZoneAddr;
  config.zone_size = size;
  config.keep_output_log = false;
  bus.KeepLogs(false);
  bus.AddReceiver(config);
  CHid hid(bus);
  if (hid.Connect() != 1 || hid.OpenChannels() != 1) {
    state.SkipWithError("no receiver on the simulated bus");
    return;
  }
  std::vector<uint8_t> image(size);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131 + 7);

  std::vector<double> wall_us, cpu_us;
  const uint32_t blocks_per_pass = (size + kMaxCommandData - 1) / kMaxCommandData;
  const uint32_t passes =
      QuickRun() ? 1 : std::max<uint32_t>(1, (kMinSamples + blocks_per_pass - 1) / blocks_per_pass);
  wall_us.reserve(size_t{passes} * blocks_per_pass);
  cpu_us.reserve(size_t{passes} * blocks_per_pass);
  bool failed = false;
  for (auto _ : state) {
    for (uint32_t pass = 0; pass < passes && !failed; ++pass) {
      for (uint32_t offset = 0; offset < size; offset += kMaxCommandData) {
        const uint32_t n = std::min<uint32_t>(kMaxCommandData, size - offset);
        const auto cpu0 = ProcessCpuTime();
        const auto wall0 = Clock::now();
        const int ok = BootWriteFlash(hid, image.data() + offset, offset, n, size);
        const auto wall1 = Clock::now();
        const auto cpu1 = ProcessCpuTime();
        if (ok != 1) {
          failed = true;
          break;
        }
        wall_us.push_back(Micros(wall1 - wall0));
        cpu_us.push_back(Micros(cpu1 - cpu0));
      }
    }
  }
  if (failed || wall_us.empty()) {
    state.SkipWithError("a block write failed");
    return;
  }
  const double blocks = static_cast<double>(wall_us.size());
  const double wall50 = Percentile(wall_us, 50), wall99 = Percentile(wall_us, 99);
  const double cpu50 = Percentile(cpu_us, 50), cpu99 = Percentile(cpu_us, 99);
  ShowFigure(state, "1", kib, "blocks", blocks);
  ShowFigure(state, "1", kib, "wall_p50_us", wall50);
  ShowFigure(state, "1", kib, "wall_p99_us", wall99);
  ShowFigure(state, "1", kib, "cpu_p50_us", cpu50);
  ShowFigure(state, "1", kib, "cpu_p99_us", cpu99);
}

}  // namespace

void RegisterHostRoundTrip() {
  RegisterPerSize("fig1_host_round_trip_per_block", HostRoundTrip);
}
