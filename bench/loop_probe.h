// A probe of a dialog's event loop, for the event-loop stall figure, and a
// timed trace for finding where the time goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "diag/trace.h"
#include "platform/toolkit.h"

// Posts a probe to the user-interface loop once a frame and notes how long
// each one waited before the loop ran it: the time the user-interface thread
// spent away from its loop.
class LoopProbe {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kProbeInterval{1};
  // With VU_BENCH_TRACE set, stalls this long are written to standard error
  // on the clock of the timed trace, to be matched with its lines.
  static constexpr double kReportStallMs = 5;

  explicit LoopProbe(DialogWindow& window) : window_(window) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopProbe() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> Samples() const { return samples_; }

 private:
  struct Ping {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    Clock::time_point posted;
    Clock::time_point run;
  };

  void Run() {
    while (!stop_.load()) {
      auto ping = std::make_shared<Ping>();
      ping->posted = Clock::now();
      window_.Post([ping] {
        std::lock_guard<std::mutex> lock(ping->mutex);
        ping->run = Clock::now();
        ping->done = true;
        ping->ran.notify_all();
      });
      std::unique_lock<std::mutex> lock(ping->mutex);
      // A loop that has ended never runs it; stop_ ends the wait then.
      while (!ping->done && !stop_.load()) ping->ran.wait_for(lock, std::chrono::milliseconds(50));
      if (!ping->done) break;
      const double ms = std::chrono::duration<double, std::milli>(ping->run - ping->posted).count();
      samples_.push_back(ms);
      if (ms >= kReportStallMs && std::getenv("VU_BENCH_TRACE") != nullptr) {
        std::fprintf(stderr, "%9.3f stall of %.3f ms ends\n", BenchClockMs(), ms);
      }
      lock.unlock();
      std::this_thread::sleep_until(ping->posted + kProbeInterval);
    }
  }

  DialogWindow& window_;
  std::atomic<bool> stop_{false};
  std::vector<double> samples_;
  std::thread thread_;
};

// Shows the 99th percentile and the maximum of the probes' waits.
inline void ShowStalls(benchmark::State& state, const std::string& figure, uint32_t kib,
                       std::vector<double>& samples) {
  ShowFigure(state, figure, kib, "stall_p99_ms", Percentile(samples, 99));
  ShowFigure(state, figure, kib, "stall_max_ms", Percentile(samples, 100));
  ShowFigure(state, figure, kib, "probes", static_cast<double>(samples.size()));
}

// A trace line on standard error, on the benchmarks' clock.
inline void WriteTimedLine(TraceSource source, int line, const std::string& text) {
  std::fprintf(stderr, "%9.3f %s:%d %s%s", BenchClockMs(), TraceSourceName(source), line,
               text.c_str(), !text.empty() && text.back() == '\n' ? "" : "\n");
}
inline void WriteTimedRaw(const std::u16string& text) {
  std::fprintf(stderr, "%9.3f raw %s\n", BenchClockMs(), Utf16ToUtf8(text).c_str());
}
inline bool TimedTraceWanted() { return std::getenv("VU_BENCH_TRACE") != nullptr; }

// With VU_BENCH_TRACE set, every trace line goes to standard error on the
// benchmarks' clock for as long as this lives: where a figure misses its
// goal, it shows which step the time goes to.
class ScopedTimedTrace : public TraceSink {
 public:
  ScopedTimedTrace() : scoped_(TimedTraceWanted() ? this : nullptr) {}
  void Line(TraceSource source, int line, const std::string& text) override {
    WriteTimedLine(source, line, text);
  }
  void Raw(const std::u16string& text) override { WriteTimedRaw(text); }

 private:
  ScopedTraceSink scoped_;
};
