// What the benchmarks measured, kept by figure for the report that
// scripts/bench.sh writes. Each benchmark stores its figures here as well as
// in its counters (which the console shows).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One measured quantity of one benchmark, e.g. figure "1", size 64 (KiB),
// key "wall_p99_us".
struct FigureKey {
  std::string figure;
  uint32_t kib = 0;  // image size in KiB of region; 0 when the figure has none
  std::string key;
  bool operator<(const FigureKey& o) const {
    if (figure != o.figure) return figure < o.figure;
    if (kib != o.kib) return kib < o.kib;
    return key < o.key;
  }
};

void RecordFigure(const std::string& figure, uint32_t kib, const std::string& key, double value);
// nullptr when the benchmark did not run (or did not get that far).
const double* FindFigure(const std::string& figure, uint32_t kib, const std::string& key);

// Shows a figure among the benchmark's counters and keeps it for the report.
inline void ShowFigure(benchmark::State& state, const std::string& figure, uint32_t kib,
                       const std::string& key, double value) {
  state.counters[key] = value;
  RecordFigure(figure, kib, key, value);
}

// Registers `run` once for each image size (its argument, in KiB), as one
// iteration that reports its own figures.
benchmark::internal::Benchmark* RegisterPerSize(const char* name,
                                                void (*run)(benchmark::State&));

// When set, every benchmark runs its smallest pass: built and run so that
// none rots, its figures not worth reading.
bool QuickRun();
// How many whole runs a figure of whole updates takes (its median or worst).
inline int Repeats() { return QuickRun() ? 1 : 3; }

// The image sizes every figure is taken for, in KiB of region.
inline const std::vector<uint32_t>& ImageSizesKiB() {
  static const std::vector<uint32_t> sizes{8, 64, 256};
  return sizes;
}

// Where the application zone begins in the receivers and images of the
// benchmarks.
inline constexpr uint32_t kBenchZoneAddr = 0x4000;

// Percentile p (0..100) of `samples` (sorted here), nearest rank.
double Percentile(std::vector<double>& samples, double p);

// A firmware file for product 0x600A with `region_bytes` after the zone
// start, in a temporary directory removed with the object.
class BenchDatFile {
 public:
  explicit BenchDatFile(uint32_t region_bytes);
  ~BenchDatFile();
  BenchDatFile(const BenchDatFile&) = delete;
  BenchDatFile& operator=(const BenchDatFile&) = delete;
  const std::string& Path() const { return path_; }
  uint32_t Blocks() const;  // block writes the update sends for it

 private:
  std::string dir_;
  std::string path_;
  uint32_t region_bytes_;
};

// Milliseconds since the benchmarks began, for diagnostics on standard error.
inline double BenchClockMs() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

inline double Micros(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e3; }
