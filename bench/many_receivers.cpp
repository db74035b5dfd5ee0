// Figure 8: several paced receivers updated by one command line at once
// (`update --all`, in-process over the simulated bus): the wall time of N
// together over one receiver's, and the process's CPU time per block as N
// grows. Each receiver keeps its own USB pace, so N at once should take
// about the time of one.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "bench/figures.h"
#include "platform/sim/sim_hid_bus.h"

namespace {

// The image of the figure: 64 KiB of region, 1425 blocks.
constexpr uint32_t kManyKiB = 64;

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// One `update --all --yes` of `n` fresh paced receivers, each on a port of
// its own; nullopt when any did not succeed.
std::optional<Run> UpdateAll(int n, const BenchDatFile& dat) {
  SimHidBus bus;
  bus.KeepLogs(false);
  std::map<std::u16string, std::string> ports;
  for (int i = 0; i < n; ++i) {
    const std::u16string instance = u"9&bench&" + std::u16string(1, char16_t(u'a' + i));
    SimReceiverPaths paths;
    paths.app = SimHidBus::InterfacePath(0x3A7C, 0x3109, instance + u"&0000", u"&mi_00");
    paths.boot = SimHidBus::InterfacePath(0x3A7C, 0x3208, instance + u"&0001");
    ports[paths.app] = ports[paths.boot] = "bench-" + std::to_string(i);
    ReceiverConfig config;
    config.app_zone_addr = kBenchZoneAddr;
    config.zone_size = kManyKiB * 1024;
    config.next_version = 0x000000D7;
    config.usb_pacing = true;
    config.keep_output_log = false;
    bus.AddReceiver(config, paths);
  }
  CliOptions options;
  options.command = CliOptions::Command::Update;
  options.file = dat.Path();
  options.yes = true;
  options.all = true;
  options.wait_seconds = 10;
  CliEnvironment env;
  env.out = std::fopen("/dev/null", "w");
  env.err = std::fopen("/dev/null", "w");
  env.in = nullptr;
  env.port_of = [&ports](const std::u16string& path) {
    const auto it = ports.find(path);
    return it == ports.end() ? std::string() : it->second;
  };
  const double cpu_start = ProcessCpuMs();
  const auto start = std::chrono::steady_clock::now();
  const int code = RunUpdate(options, bus, env);
  const auto end = std::chrono::steady_clock::now();
  const double cpu_end = ProcessCpuMs();
  std::fclose(env.out);
  std::fclose(env.err);
  if (code != kExitOk) return std::nullopt;
  return Run{std::chrono::duration<double, std::milli>(end - start).count(), cpu_end - cpu_start};
}

void ManyReceivers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BenchDatFile dat(kManyKiB * 1024);
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    for (int i = 0; i < Repeats(); ++i) {
      const std::optional<Run> run = UpdateAll(n, dat);
      if (!run) {
        state.SkipWithError("not every receiver was updated");
        return;
      }
      wall.push_back(run->wall_ms);
      cpu.push_back(run->cpu_ms);
    }
  }
  const double wall_ms = Percentile(wall, 50);
  const double cpu_ms = Percentile(cpu, 50);
  ShowFigure(state, "8", static_cast<uint32_t>(n), "wall_ms", wall_ms);
  ShowFigure(state, "8", static_cast<uint32_t>(n), "cpu_ms", cpu_ms);
  ShowFigure(state, "8", static_cast<uint32_t>(n), "cpu_us_per_block",
             cpu_ms * 1e3 / (static_cast<double>(dat.Blocks()) * n));
}

}  // namespace

void RegisterManyReceivers() {
  auto* b = benchmark::RegisterBenchmark("fig7_many_receivers", ManyReceivers);
  // A quick run takes the smallest pass: two receivers.
  for (int n : QuickRun() ? std::vector<int>{2} : std::vector<int>{1, 2, 4, 8}) b->Arg(n);
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
