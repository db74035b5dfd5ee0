// Figures 3 and 4: what a whole update costs the machine, measured on the
// programs a user runs. The command line updates its simulated receiver
// (`vantrel-update --sim --yes update FILE`, output not on a terminal); the
// demo runs its own update through the dialog. The kernel's account of each
// child (wait4) gives its CPU time; its peak resident set is read from
// /proc while it runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "bench/figures.h"

extern char** environ;

namespace {

// VmHWM of a running process, in KiB; 0 when it cannot be read.
double PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

}  // namespace

std::optional<ChildUsage> RunChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  // The kernel's ru_maxrss of a child starts from its parent's resident set
  // at the fork, so the peak is read from the child itself while it runs.
  // posix_spawn returns once the child has started the program, and the
  // high-water mark only grows, so the last reading before the exit is the
  // peak but for the program's last millisecond.
  double hwm_kib = 0;
  int status = 0;
  rusage usage{};
  for (;;) {
    hwm_kib = std::max(hwm_kib, PeakResidentKiB(pid));
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  ChildUsage u;
  u.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  u.max_rss_kib = hwm_kib;
  u.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  return u;
}

namespace {

void CommandLineUpdate(benchmark::State& state) {
  const uint32_t kib = static_cast<uint32_t>(state.range(0));
  BenchDatFile dat(kib * 1024);
  std::vector<double> cpu, rss, wall;
  for (auto _ : state) {
    for (int i = 0; i < Repeats(); ++i) {
      const auto usage = RunChild({VU_CLI_PATH, "--sim", "--yes", "update", dat.Path()});
      if (!usage) {
        state.SkipWithError("vantrel-update --sim did not update the receiver");
        return;
      }
      cpu.push_back(usage->cpu_ms);
      rss.push_back(usage->max_rss_kib);
      wall.push_back(usage->wall_ms);
    }
  }
  const double blocks = dat.Blocks();
  const double cpu_ms = Percentile(cpu, 50);
  const double cpu_us_per_block = cpu_ms * 1e3 / blocks;
  const double rss_mib = Percentile(rss, 100) / 1024.0;
  ShowFigure(state, "3", kib, "cpu_ms", cpu_ms);
  ShowFigure(state, "3", kib, "cpu_us_per_block", cpu_us_per_block);
  ShowFigure(state, "3", kib, "wall_ms", Percentile(wall, 50));
  ShowFigure(state, "4-cli", kib, "max_rss_mib", rss_mib);
}

void DemoPeakMemory(benchmark::State& state) {
  std::vector<double> rss, cpu;
  for (auto _ : state) {
    for (int i = 0; i < Repeats(); ++i) {
      const auto usage = RunChild({VU_DEMO_PATH});
      if (!usage) {
        state.SkipWithError("the demo did not succeed");
        return;
      }
      rss.push_back(usage->max_rss_kib);
      cpu.push_back(usage->cpu_ms);
    }
  }
  const double rss_mib = Percentile(rss, 100) / 1024.0;
  ShowFigure(state, "4-demo", 0, "max_rss_mib", rss_mib);
  ShowFigure(state, "4-demo", 0, "cpu_ms", Percentile(cpu, 50));
}

}  // namespace

void RegisterChildProcesses() {
  RegisterPerSize("fig3_fig4_command_line_update", CommandLineUpdate);
  benchmark::RegisterBenchmark("fig4_demo_peak_memory", DemoPeakMemory)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
