// Figure 9: the whole update beside the receiver's own time, read from the
// timestamps of its recording. `vantrel-update --sim --yes --record FILE
// update` of a 64 KiB image against the simulated receiver with the timing
// of a real one (a restart of 0.7 s each way, an erase of 0.4 s, one report
// per millisecond each way). The receiver's own time is what no host can
// shorten: each restart, from the command that asks for it to the receiver's
// arrival in its new mode; the erase, from its command to its answer; and
// one frame for every other request and its reply. Whatever the program
// adds (a wait of its own, a slow turn between blocks) is the rest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/figures.h"
#include "platform/replay/recording.h"
#include "wire/receiver_wire.h"

namespace {

constexpr uint32_t kRecordedKiB = 64;
constexpr double kFrameMs = 1.0;

struct RecordedTimes {
  double span_ms = 0;      // from the first request to the last reply
  double restarts_ms = 0;  // both restarts
  double erase_ms = 0;
  uint32_t exchanges = 0;  // every other request and its reply
  double boot_to_zone_ms = 0;  // from the arrival in the boot loader to the zone query
  double Own() const { return restarts_ms + erase_ms + exchanges * kFrameMs; }
};

// The receiver's own time and the whole span, from a recording's events.
std::optional<RecordedTimes> TimesOf(const Recording& recording) {
  using Type = RecordedEvent::Type;
  const std::vector<RecordedEvent>& events = recording.events;
  RecordedTimes times;
  // When each was seen; negative: not (yet).
  double first = -1, last = -1, restart_asked = -1, erase_asked = -1, boot_arrival = -1;
  for (const RecordedEvent& e : events) {
    if (e.type == Type::Change && e.code == kDeviceArrival && restart_asked >= 0) {
      times.restarts_ms += e.t - restart_asked;
      if (boot_arrival < 0) boot_arrival = e.t;
      restart_asked = -1;
    } else if (e.type == Type::Read && e.result == kReadOk) {
      last = e.t;
      if (erase_asked >= 0) {
        times.erase_ms += e.t - erase_asked;
        erase_asked = -1;
      }
    } else if (e.type == Type::Write && e.ok) {
      if (first < 0) first = e.t;
      switch (CommandOfReport(e.report)) {
        case CMD_ENTER_BOOT:
        case CMD_RESET: restart_asked = e.t; break;
        case CMD_ERASE: erase_asked = e.t; break;
        case CMD_GET_ZONE_INFO:
          if (boot_arrival >= 0) times.boot_to_zone_ms = e.t - boot_arrival;
          ++times.exchanges;
          break;
        default: ++times.exchanges; break;
      }
    }
  }
  if (first < 0 || last < 0 || boot_arrival < 0 || times.erase_ms == 0) return std::nullopt;
  times.span_ms = last - first;
  return times;
}

void RecordedUpdate(benchmark::State& state) {
  const uint32_t kib = QuickRun() ? 8 : kRecordedKiB;
  BenchDatFile dat(kib * 1024);
  const std::string record = dat.Path() + ".jsonl";
  std::vector<RecordedTimes> runs;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int i = 0; i < Repeats(); ++i) {
      std::filesystem::remove(record);
      if (!RunChild({VU_CLI_PATH, "--sim", "--yes", "--record", record, "update", dat.Path()})) {
        state.SkipWithError("vantrel-update --sim --record did not update the receiver");
        return;
      }
      std::ifstream in(record);
      std::stringstream text;
      text << in.rdbuf();
      std::string error;
      const std::optional<Recording> recording = ParseRecording(text.str(), &error);
      const std::optional<RecordedTimes> times =
          recording ? TimesOf(*recording) : std::optional<RecordedTimes>();
      if (!times) {
        state.SkipWithError(("the recording holds no whole update: " + error).c_str());
        return;
      }
      runs.push_back(*times);
      ratios.push_back(times->span_ms / times->Own());
    }
  }
  // The run of the median ratio, whole.
  std::vector<double> sorted = ratios;
  const double median = Percentile(sorted, 50);
  size_t at = 0;
  while (at + 1 < ratios.size() && ratios[at] != median) ++at;
  const RecordedTimes& t = runs[at];
  ShowFigure(state, "9", kib, "ratio", median);
  ShowFigure(state, "9", kib, "span_ms", t.span_ms);
  ShowFigure(state, "9", kib, "own_ms", t.Own());
  ShowFigure(state, "9", kib, "restarts_ms", t.restarts_ms);
  ShowFigure(state, "9", kib, "erase_ms", t.erase_ms);
  ShowFigure(state, "9", kib, "exchanges", t.exchanges);
  ShowFigure(state, "9", kib, "boot_to_zone_ms", t.boot_to_zone_ms);
  ShowFigure(state, "9", kib, "blocks", dat.Blocks());
}

}  // namespace

void RegisterRecordedUpdate() {
  benchmark::RegisterBenchmark("fig9_recorded_update", RecordedUpdate)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
