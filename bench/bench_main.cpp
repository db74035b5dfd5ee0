// The benchmarks' own main: runs every benchmark through Google Benchmark and,
// when asked, writes the report of every figure beside its goal.
//
//   vu_bench [--quick] [--report FILE --commit ID [--kernel-log FILE] [--web-figures FILE]
//            [--history FILE] [--windows-program FILE]] [benchmark flags]
//   vu_bench --many-only --report FILE --commit ID
//   vu_bench --recorded-only --report FILE --commit ID
//   vu_bench --web-only --report FILE --web-figures FILE [--history FILE]
//
// --quick runs each benchmark's smallest pass (the test suite's check that
// none rots); its figures are not worth reading and it writes no report.
// --many-only runs figure 8 alone and replaces only its section of the
// report; --recorded-only the same for figure 9. --web-only runs nothing: it writes the web page's section anew
// from the web test's figures, and the notes after it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/figures.h"
#include "bench/report.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_image.h"
#include "platform/sim/receiver_model.h"

void RegisterHostRoundTrip();
void RegisterDialogUpdate();
void RegisterChildProcesses();
void RegisterQtStalls();
void RegisterManyReceivers();
void RegisterRecordedUpdate();

namespace {
std::mutex results_mutex;
std::map<FigureKey, double> results;
bool quick_run = false;
bool many_only = false;
bool recorded_only = false;
bool web_only = false;
}  // namespace

void RecordFigure(const std::string& figure, uint32_t kib, const std::string& key, double value) {
  std::lock_guard<std::mutex> lock(results_mutex);
  results[FigureKey{figure, kib, key}] = value;
}

const double* FindFigure(const std::string& figure, uint32_t kib, const std::string& key) {
  std::lock_guard<std::mutex> lock(results_mutex);
  auto it = results.find(FigureKey{figure, kib, key});
  return it == results.end() ? nullptr : &it->second;
}

bool QuickRun() { return quick_run; }

benchmark::internal::Benchmark* RegisterPerSize(const char* name,
                                                void (*run)(benchmark::State&)) {
  auto* b = benchmark::RegisterBenchmark(name, run);
  for (uint32_t kib : ImageSizesKiB()) b->Arg(kib);
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  return b;
}

double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

BenchDatFile::BenchDatFile(uint32_t region_bytes) : region_bytes_(region_bytes) {
  static int counter = 0;
  dir_ = (std::filesystem::temp_directory_path() /
          ("vu-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
             .string();
  std::filesystem::create_directories(dir_);
  path_ = dir_ + "/receiver_v2.15.dat";
  FirmwareHeader header;
  header.version = 0x000000D7;
  header.firmware_type = 0x600A;
  header.image_end = kBenchZoneAddr + region_bytes;
  const std::vector<uint8_t> image = PatternBytes(header.image_end, 0x9E3779B9u);
  if (!WriteFirmwareFile(path_, FirmwareFileBytes(header, image))) {
    std::fprintf(stderr, "vu_bench: cannot write %s\n", path_.c_str());
    std::exit(1);
  }
}

BenchDatFile::~BenchDatFile() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

uint32_t BenchDatFile::Blocks() const { return (region_bytes_ + 45) / 46; }

int main(int argc, char** argv) {
  ReportOptions report;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vu_bench: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--quick") {
      quick_run = true;
    } else if (arg == "--many-only") {
      many_only = true;
    } else if (arg == "--recorded-only") {
      recorded_only = true;
    } else if (arg == "--web-only") {
      web_only = true;
    } else if (arg == "--report") {
      report.path = value();
    } else if (arg == "--commit") {
      report.commit = value();
    } else if (arg == "--kernel-log") {
      report.kernel_log = value();
    } else if (arg == "--web-figures") {
      report.web_figures = value();
    } else if (arg == "--history") {
      report.history = value();
    } else if (arg == "--windows-program") {
      report.windows_program = value();
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (web_only) {
    if (report.path.empty() || report.web_figures.empty()) {
      std::fprintf(stderr, "vu_bench: --web-only needs --report and --web-figures\n");
      return 2;
    }
    if (!WriteWebSection(report)) {
      std::fprintf(stderr, "vu_bench: cannot write %s\n", report.path.c_str());
      return 1;
    }
    return 0;
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;

  // How busy the machine was: the figures of a shared machine move with it.
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) RecordFigure("machine", 0, "load_1min", load[0]);

  if (!many_only && !recorded_only) {
    RegisterHostRoundTrip();
    RegisterDialogUpdate();
    RegisterQtStalls();
    RegisterChildProcesses();
  }
  if (!recorded_only) RegisterManyReceivers();
  if (!many_only) RegisterRecordedUpdate();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (!report.path.empty()) {
    if (quick_run) {
      std::fprintf(stderr, "vu_bench: a quick run writes no report\n");
      return 2;
    }
    const bool written = many_only       ? WriteReportSection(report)
                         : recorded_only ? WriteRecordedSection(report)
                                         : WriteReport(report);
    if (!written) {
      std::fprintf(stderr, "vu_bench: cannot write %s\n", report.path.c_str());
      return 1;
    }
  }
  return 0;
}
