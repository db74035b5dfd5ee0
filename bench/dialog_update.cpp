// Figures 2 and 5: a whole update through CUpdateDlg on the headless toolkit,
// against a receiver paced like a full-speed USB interrupt endpoint (one
// report per millisecond each way). The receiver starts in its boot loader,
// so the dialog's first probe starts the update; the scripted user picks the
// file and confirms at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "bench/loop_probe.h"
#include "diag/trace.h"
#include "firmware/device_state.h"
#include "platform/headless/headless_toolkit.h"
#include "platform/record/recording_hid_platform.h"
#include "platform/sim/sim_hid_bus.h"
#include "protocol/transactions.h"
#include "res/resource.h"
#include "ui/updatedlg.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kUsbFrame = 1ms;
constexpr auto kRunBound = 300s;  // only ends a run that hangs

struct UpdateRun {
  bool ok = false;
  Clock::duration wall{};  // from the user's confirmation to the success message
  uint32_t exchanges = 0;  // request/reply pairs of the boot-mode update
  std::vector<double> stall_ms;  // how long each probe waited for the loop
  std::vector<double> block_gaps_ms;  // between one block's start and the next's
};

// Notes when each block write starts, from its trace line; the rest of the
// trace goes on to the timed trace when that is on. Where the whole update
// is slower than its floor, this tells a host that falls behind at every
// block from one that keeps pace but for a few blocks the machine delayed.
class BlockClock : public TraceSink {
 public:
  BlockClock() : scoped_(this) {}
  void Line(TraceSource source, int line, const std::string& text) override {
    if (text.rfind("BootWriteFlash ", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      starts_.push_back(Clock::now());
    }
    if (timed_) WriteTimedLine(source, line, text);
  }
  void Raw(const std::u16string& text) override {
    if (timed_) WriteTimedRaw(text);
  }
  std::vector<double> GapsMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> gaps;
    for (size_t i = 1; i < starts_.size(); ++i) {
      gaps.push_back(std::chrono::duration<double, std::milli>(starts_[i] - starts_[i - 1]).count());
    }
    return gaps;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> starts_;
  const bool timed_ = TimedTraceWanted();
  ScopedTraceSink scoped_;
};

// `record`: with the recorder in front of the bus, writing to a scratch
// file, as `--record` does.
UpdateRun RunHeadlessUpdate(uint32_t kib, bool probe_loop, bool record = false) {
  UpdateRun run;
  BlockClock block_clock;
  const uint32_t region = kib * 1024;
  BenchDatFile dat(region);

  SimHidBus bus;
  ReceiverConfig config;
  config.start_mode = ReceiverMode::Boot;
  config.app_zone_addr = kBenchZoneAddr;
  config.zone_size = std::max<uint32_t>(config.zone_size, region);
  config.next_version = 0x000000D7;
  config.usb_pacing = true;
  config.keep_output_log = false;
  bus.KeepLogs(false);
  ReceiverModel& receiver = bus.AddReceiver(config);
  // Closed after the recorder, which is gone after the dialog.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> recording(record ? std::tmpfile() : nullptr,
                                                            &std::fclose);
  std::optional<RecordingHidPlatform> recorder;
  if (recording != nullptr) {
    RecordingHeader header;
    header.program = "vu_bench";
    recorder.emplace(bus, recording.get(), header);
  }
  HidPlatform& platform = recorder ? static_cast<HidPlatform&>(*recorder) : bus;

  HeadlessToolkit toolkit;
  toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) {
    return FileDialogResult{kIdOk, Utf8ToUtf16(dat.Path())};
  });
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Clock::time_point> confirmed, succeeded;
  toolkit.SetMessageBoxAnswer([&](const MessageBoxCall& call) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (call.buttons == MessageBoxButtons::OkCancel) {
      if (!confirmed) confirmed = now;
    } else if (confirmed && !succeeded) {
      succeeded = now;
      finished.notify_all();
    }
    return kIdOk;
  });

  CUpdateDlg dlg(platform, toolkit);
  HeadlessDialog* window = toolkit.Dialog();
  std::thread ui([&] { dlg.DoModal(); });
  if (window == nullptr || !window->WaitUntilRunning(10s)) {
    if (window != nullptr) window->PressEscape();
    ui.join();
    return run;
  }
  std::unique_ptr<LoopProbe> probe;
  if (probe_loop) probe = std::make_unique<LoopProbe>(*window);

  // The worker ends by itself, successful or not; a run that does neither
  // within the bound is a failure.
  const auto deadline = Clock::now() + kRunBound;
  while (Clock::now() < deadline) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (finished.wait_for(lock, 20ms, [&] { return succeeded.has_value(); })) break;
    }
    if (toolkit.ThreadsStarted() >= 1 && toolkit.ThreadsRunning() == 0) break;
  }
  // The dialog follows the receiver back into application mode once the
  // worker has been handed back: that belongs to the update too.
  const bool back = receiver.WaitForBus(ReceiverMode::Application, 10000) &&
                    window->WaitFor(
                        [](const HeadlessWindowState& s) {
                          return s.Control(IDC_USB_UPDATE).enabled;
                        },
                        10s);
  if (probe) probe->Stop();
  window->PressEscape();
  ui.join();

  std::lock_guard<std::mutex> lock(mutex);
  run.ok = back && confirmed && succeeded && receiver.UpdateVerified();
  if (run.ok) run.wall = *succeeded - *confirmed;
  for (uint16_t code : {CMD_GET_ZONE_INFO, CMD_ERASE, CMD_WRITE_FLASH, CMD_WRITE_FINISH,
                        CMD_CHECK_CRC, CMD_RESET}) {
    run.exchanges += receiver.CommandCount(code);
  }
  if (probe) run.stall_ms = probe->Samples();
  run.block_gaps_ms = block_clock.GapsMs();
  return run;
}

// Figure 2 (and 2r, the same with the recorder on).
void PacedUpdateFigure(benchmark::State& state, const char* figure, bool record) {
  const uint32_t kib = static_cast<uint32_t>(state.range(0));
  std::vector<double> ratios, walls, gaps;
  uint32_t exchanges = 0;
  for (auto _ : state) {
    for (int i = 0; i < Repeats(); ++i) {
      const UpdateRun run = RunHeadlessUpdate(kib, false, record);
      if (!run.ok) {
        state.SkipWithError("the update did not succeed");
        return;
      }
      const double wall_ms = std::chrono::duration<double, std::milli>(run.wall).count();
      const double floor_ms = static_cast<double>(run.exchanges) *
                              std::chrono::duration<double, std::milli>(kUsbFrame).count();
      walls.push_back(wall_ms);
      ratios.push_back(wall_ms / floor_ms);
      exchanges = run.exchanges;
      gaps.insert(gaps.end(), run.block_gaps_ms.begin(), run.block_gaps_ms.end());
    }
  }
  const double ratio = Percentile(ratios, 50);
  const double worst = Percentile(ratios, 100);
  const double wall = Percentile(walls, 50);
  ShowFigure(state, figure, kib, "ratio", ratio);
  ShowFigure(state, figure, kib, "ratio_worst", worst);
  ShowFigure(state, figure, kib, "wall_ms", wall);
  ShowFigure(state, figure, kib, "exchanges", exchanges);
  RecordFigure(figure, kib, "floor_ms", exchanges * 1.0);
  // A block keeps pace when it starts within the frame after the last one.
  const double on_pace = static_cast<double>(std::count_if(
      gaps.begin(), gaps.end(), [](double ms) { return ms < 1.5; }));
  ShowFigure(state, figure, kib, "blocks_on_pace_pct",
             gaps.empty() ? 0 : 100 * on_pace / static_cast<double>(gaps.size()));
  ShowFigure(state, figure, kib, "block_gap_p50_ms", Percentile(gaps, 50));
  RecordFigure(figure, kib, "runs", static_cast<double>(ratios.size()));
}

void PacedUpdate(benchmark::State& state) { PacedUpdateFigure(state, "2", false); }
void PacedUpdateRecorded(benchmark::State& state) { PacedUpdateFigure(state, "2r", true); }

void LoopStalls(benchmark::State& state) {
  const uint32_t kib = static_cast<uint32_t>(state.range(0));
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < Repeats(); ++i) {
      UpdateRun run = RunHeadlessUpdate(kib, true);
      if (!run.ok || run.stall_ms.empty()) {
        state.SkipWithError("the update did not succeed");
        return;
      }
      samples.insert(samples.end(), run.stall_ms.begin(), run.stall_ms.end());
    }
  }
  ShowStalls(state, "5-headless", kib, samples);
}

}  // namespace

void RegisterDialogUpdate() {
  RegisterPerSize("fig2_paced_update_vs_floor", PacedUpdate);
  RegisterPerSize("fig2r_paced_update_recording", PacedUpdateRecorded);
  RegisterPerSize("fig5_loop_stalls_headless", LoopStalls);
}
