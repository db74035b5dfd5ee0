#include "bench/report.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/figures.h"

namespace {

constexpr double kFrameUs = 1000.0;
constexpr double kHostGoalUs = 0.02 * kFrameUs;  // 2 % of a USB frame
constexpr double kPacedGoal = 1.05;
// The web page beside a host that does nothing between blocks, through the
// same stand-in in the same run, and the share of its blocks in their frame.
constexpr double kWebReferenceGoal = 1.03;
constexpr double kWebInFrameGoal = 0.97;
// The paced update with the recording on, beside the same without it.
constexpr double kRecordingGoal = 1.02;
constexpr double kCliRssGoalMiB = 8.0;
constexpr double kStallGoalMs = 16.0;  // one frame of a 60 Hz display
constexpr double kWindowsProgramGoalKiB = 512.0;
constexpr double kManyGoal = 1.15;     // 8 receivers at once over one
constexpr const char* kManyHeading = "## Several receivers at once (figure 8)";
// The whole update over the receiver's own time, from its recording.
constexpr double kRecordedGoal = 1.01;
constexpr const char* kRecordedHeading = "## The whole update beside the receiver's own time (figure 9)";

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

const double* F(const std::string& figure, uint32_t kib, const std::string& key) {
  return FindFigure(figure, kib, key);
}

// True when `key` of every size was measured and passes `ok`.
bool AllSizes(const std::string& figure, const std::string& key,
              const std::function<bool(double)>& ok) {
  for (uint32_t kib : ImageSizesKiB()) {
    const double* v = F(figure, kib, key);
    if (v == nullptr || !ok(*v)) return false;
  }
  return true;
}

bool AnySize(const std::string& figure, const std::string& key) {
  for (uint32_t kib : ImageSizesKiB()) {
    if (F(figure, kib, key) != nullptr) return true;
  }
  return false;
}

std::string Pair(const double* a, const double* b, int decimals, const std::string& unit) {
  if (a == nullptr || b == nullptr) return "not run";
  return Fixed(*a, decimals) + " / " + Fixed(*b, decimals) + " " + unit;
}

std::string UtcNow() {
  const time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &t);
  return buf;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown processor";
}

// Lines "KBENCH fig6 kib=N key=value ..." of the kernel tier's log.
std::map<uint32_t, std::map<std::string, double>> KernelFigures(const std::string& path) {
  std::map<uint32_t, std::map<std::string, double>> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("KBENCH fig6 ");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + 12));
    std::string word;
    std::map<std::string, double> values;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      values[word.substr(0, eq)] = std::strtod(word.c_str() + eq + 1, nullptr);
    }
    if (values.count("kib") != 0) out[static_cast<uint32_t>(values["kib"])] = values;
  }
  return out;
}

std::string FileTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "unknown date";
  tm t{};
  gmtime_r(&st.st_mtime, &t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &t);
  return buf;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The web page's figures, from the file its test in headless Chromium
// writes (build/web/web-test/web-figures.json); a line saying so when absent.
std::string WebSection(const std::string& path, const std::string& commit) {
  std::ostringstream md;
  md << "\n## The web page\n\n";
  nlohmann::json j;
  try {
    std::ifstream in(path);
    if (path.empty() || !in) throw std::runtime_error("absent");
    j = nlohmann::json::parse(in);
  } catch (const std::exception&) {
    md << "Not run: no figures of the web page's test (`ctest --preset web`, then "
          "`scripts/bench.sh`).\n";
    return md.str();
  }
  const auto& sizes = j.value("sizes", nlohmann::json::object());
  auto sum = [&](const std::vector<std::string>& files, const char* key) {
    double total = 0;
    for (const auto& f : files) {
      if (sizes.contains(f)) total += sizes[f].value(key, 0.0);
    }
    return total;
  };
  auto kib = [&](const std::vector<std::string>& files) {
    return Fixed(sum(files, "gzip") / 1024, 1) + " KiB (" + Fixed(sum(files, "bytes") / 1024, 1) +
           " KiB uncompressed)";
  };
  const std::vector<std::string> program = {"vantrel-update-web.wasm", "vantrel-update-web.js"};
  const std::vector<std::string> page = {"index.html", "page.css", "page.js", "web_hid.js",
                                         "web_ui.js", "sim_hid.js", "sw.js",
                                         "manifest.webmanifest"};
  const std::vector<std::string> model = {"receiver-sim.wasm", "receiver-sim.js"};
  const auto& update = j.value("update", nlohmann::json::object());
  // Where a block's time goes, when the test split it.
  std::string split;
  auto spread = [](const nlohmann::json& f, const char* key) {
    const auto& v = f.value(key, nlohmann::json::object());
    return Fixed(v.value("median", 0.0), 2) + " / " + Fixed(v.value("p90", 0.0), 2) + " / " +
           Fixed(v.value("mean", 0.0), 2) + " / " + Fixed(v.value("max", 0.0), 2) + " ms";
  };
  for (const auto& [lang, f] : update.items()) {
    if (!f.contains("block_reply_ms")) continue;
    split += "- " + lang + ": report out to reply in " + spread(f, "block_reply_ms") +
             "; reply in to next report out " + spread(f, "block_turn_ms") + ".\n";
    if (f.contains("reference")) {
      const auto& r = f["reference"];
      split += "- " + lang + ", the reference host: report out to reply in " +
               spread(r, "block_reply_ms") + "; reply in to next report out " +
               spread(r, "block_turn_ms") + ".\n";
    }
  }
  // Each figure over the test's pairs of runs: the median, which the goal
  // is held to, and the smallest and largest beside it.
  struct Spread {
    double median = 0, low = 0, high = 0;
    size_t n = 0;
  };
  auto spread_of = [](const nlohmann::json& pairs, const char* key) {
    std::vector<double> v;
    for (const auto& p : pairs) v.push_back(p.value(key, 0.0));
    Spread out;
    out.n = v.size();
    if (v.empty()) return out;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    out.median = v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    out.low = v.front();
    out.high = v.back();
    return out;
  };
  auto shown = [](const Spread& s, double scale, int decimals, const char* unit) {
    return Fixed(scale * s.median, decimals) + unit + " (" + Fixed(scale * s.low, decimals) +
           "–" + Fixed(scale * s.high, decimals) + unit + ")";
  };
  std::string interactive, paced, beside, in_frame, load;
  bool paced_ok = !update.empty();
  bool beside_ok = !update.empty();
  bool frame_ok = !update.empty();
  size_t pairs = 0;
  auto join = [](std::string& to, const std::string& what) {
    if (!to.empty()) to += "; ";
    to += what;
  };
  for (const auto& [lang, f] : update.items()) {
    const auto& p = f.value("pairs", nlohmann::json::array());
    pairs = p.size();
    const auto& loads = f.value("load_1min", nlohmann::json::array());
    if (loads.size() == 2) {
      join(load, lang + " " + Fixed(loads[0].get<double>(), 2) + " to " +
                     Fixed(loads[1].get<double>(), 2));
    }
    join(interactive, lang + " " + Fixed(f.value("interactive_ms", 0.0), 0) + " ms");
    const Spread ratio = spread_of(p, "ratio");
    join(paced, lang + " " + shown(ratio, 1, 3, "") + ", floor " +
                    Fixed(f.value("floor_ms", 0.0) / 1000, 2) + " s");
    paced_ok = paced_ok && ratio.n > 0 && ratio.median <= kPacedGoal;
    const Spread over = spread_of(p, "page_over_reference");
    join(beside, lang + " " + shown(over, 1, 3, "") + "; page " +
                     Fixed(spread_of(p, "page_ms").median, 1) + " ms, reference " +
                     Fixed(spread_of(p, "reference_ms").median, 1) + " ms, " +
                     Fixed(f.value("exchanges", 0.0), 0) + " exchanges");
    beside_ok = beside_ok && over.n > 0 && over.median > 0 && over.median <= kWebReferenceGoal;
    const Spread frames = spread_of(p, "page_in_frame");
    join(in_frame, lang + " " + shown(frames, 100, 1, " %") + ", reference " +
                       shown(spread_of(p, "reference_in_frame"), 100, 1, " %"));
    frame_ok = frame_ok && frames.n > 0 && frames.median >= kWebInFrameGoal;
  }
  auto met = [](bool ok) { return ok ? "yes" : "no: see below"; };
  md << "Measured " << j.value("measured", std::string("?"))
     << (commit.empty() ? std::string() : ", commit `" + commit + "`") << ", headless Chromium, "
     << pairs << " pairs of runs per language, load average "
     << (load.empty() ? Fixed(j.value("load_1min", 0.0), 2) + " when the test ended"
                      : load + " from the first pair to the last")
     << ".\n\n"
     << "| Figure | Value | Goal | Met |\n|---|---|---|---|\n"
     << "| The program: WebAssembly and its script (gzip) | " << kib(program)
     << " | none set | shown |\n"
     << "| The page's own files: HTML, style, scripts, service worker, manifest (gzip) | "
     << kib(page) << " | none set | shown |\n"
     << "| The receiver model for `?sim` and the tests (gzip) | " << kib(model)
     << " | none set | shown |\n"
     << "| Time to an interactive page (served on localhost) | " << interactive
     << " | none set | shown |\n"
     << "| Whole update through the page, paced receiver behind the stand-in, "
     << Fixed(j.value("image_kib", 0.0), 0)
     << " KiB: wall time / floor, median (smallest–largest) of the page's runs | " << paced
     << " | ≤ "
     << Fixed(kPacedGoal, 2) << " | " << met(paced_ok) << " |\n"
     << "| The same exchanges, the page over a reference host that does nothing between them "
        "(same stand-in, same run), median (smallest–largest) of the pairs | "
     << beside << " | ≤ " << Fixed(kWebReferenceGoal, 2) << " | " << met(beside_ok) << " |\n"
     << "| Blocks whose reply came one frame after the previous one's, median "
        "(smallest–largest) of the runs | "
     << in_frame
     << " | ≥ " << Fixed(100 * kWebInFrameGoal, 0) << " % | " << met(frame_ok) << " |\n\n"
     << "Sizes are the files as served, compressed with gzip at level 9. Interactive: from the "
        "start of the navigation to the page waiting for its first click (the program loaded, "
        "its dialog drawn, the granted devices asked for). The update: `tests/web/web_test.mjs`, "
        "the receiver model in WebAssembly behind a stand-in for `navigator.hid` with "
        "`usb_pacing`, from the click that confirms the versions to the success message, beside "
        "one 1 ms frame per request and reply exchanged. The page runs on the browser's one "
        "thread, the model too (the stand-in runs what falls due in it), so the figure also "
        "carries how busy that thread and the machine are. The reference: a page of the test's "
        "own on the same origin (served by the test, without the program) takes a fresh "
        "receiver in its boot loader through the same stand-in and sends the page's own "
        "reports, from the zone query to the CRC check, each the moment the previous reply "
        "comes in; the page's time is taken over the same exchanges, from its own record. "
        "The page and the reference run in pairs in one browser, one after the other and "
        "never both at once (each closes its tab before the other starts), the page first in "
        "one pair and the reference first in the next, so that a machine growing busier or "
        "quieter weighs on both alike; each goal is held to the median of the pairs.\n";
  if (!split.empty()) {
    md << "\nWhere a block's time goes (median / 90th percentile / mean / largest, over the "
          "blocks of all the page's runs), from the record's timestamps on the page's thread. From a block's report out to its reply in: "
          "the receiver's wait for the next frame (under 1 ms) and the stand-in's delivery. From "
          "the reply in to the next report out: the page's own turn (the read's coroutine "
          "resumed, the next block made and sent). A block keeps its frame while the two stay "
          "under the frame; anything else the page's thread does meanwhile (drawing the bar, "
          "the browser's own work, another process on a loaded two-core machine) can push a "
          "block into the next frame. The reference host's blocks, through the same stand-in, "
          "show what of this is the stand-in's and the machine's.\n\n"
       << split;
  }
  return md.str();
}

// Figure 8, a section of its own with its own date and commit, so that it
// can be taken again without the others (`scripts/bench.sh --many`).
std::string ManySection(const ReportOptions& options) {
  std::ostringstream md;
  md << kManyHeading << "\n\n"
     << "Measured on " << UtcNow() << ", commit `" << options.commit << "`, "
     << std::thread::hardware_concurrency() << " cores"
     << (F("machine", 0, "load_1min") != nullptr
             ? ", load average " + Fixed(*F("machine", 0, "load_1min"), 2) + " when it began"
             : std::string())
     << ".\n\n"
     << "`vantrel-update --all --yes update FILE` run in-process on N simulated receivers at "
        "once, each on its own port with `usb_pacing`, a 64 KiB image (1425 blocks), each "
        "receiver starting in application mode: from the command to the last receiver's "
        "return. The wall time of N over that of one receiver (goal ≤ "
     << Fixed(kManyGoal, 2)
     << " for 8), and the process's CPU time (user + system, the simulated receivers' "
        "own threads included) per block written, over all receivers. Median of 3 runs.\n\n"
     << "| Receivers | Wall time | Over one receiver | CPU time per block |\n"
     << "|---|---|---|---|\n";
  const double* one = F("8", 1, "wall_ms");
  for (uint32_t n : {1u, 2u, 4u, 8u}) {
    const double* wall = F("8", n, "wall_ms");
    const double* cpu = F("8", n, "cpu_us_per_block");
    md << "| " << n << " | " << (wall ? Fixed(*wall / 1000, 2) + " s" : "not run") << " | "
       << (wall && one ? Fixed(*wall / *one, 3) : std::string("not run")) << " | "
       << (cpu ? Fixed(*cpu, 1) + " µs" : "not run") << " |\n";
  }
  const double* eight = F("8", 8, "wall_ms");
  md << "\nGoal met: "
     << (eight == nullptr || one == nullptr ? std::string("not run")
         : *eight / *one <= kManyGoal       ? std::string("yes")
                                            : std::string("no"))
     << ".\n\n";
  return md.str();
}

// The web page's section and the notes, the report's last sections.
std::string WebAndNotes(const ReportOptions& options) {
  const std::string notes = ReadAll(options.history);
  return WebSection(options.web_figures, options.commit) + "\n## Notes\n\n" +
         (notes.empty() ? std::string("None.\n") : notes);
}

std::string RecordedSection(const ReportOptions& options) {
  std::ostringstream md;
  md << kRecordedHeading << "\n\n"
     << "Measured on " << UtcNow() << ", commit `" << options.commit << "`, "
     << std::thread::hardware_concurrency() << " cores"
     << (F("machine", 0, "load_1min") != nullptr
             ? ", load average " + Fixed(*F("machine", 0, "load_1min"), 2) + " when it began"
             : std::string())
     << ".\n\n"
     << "`vantrel-update --sim --yes --record FILE update` of a 64 KiB image (1425 blocks), "
        "the simulated receiver starting in application mode with the timing of a real one "
        "(0.7 s for each restart, 0.4 s for the erase, one report per millisecond each way), "
        "read from the timestamps of the recording. The whole update runs from the first "
        "request to the receiver to its last reply (its version, back in application mode). "
        "The receiver's own time is what no host can shorten: each restart, from the command "
        "that asks for it to the receiver's arrival in its new mode; the erase, from its "
        "command to its answer; one 1 ms frame for every other request and its reply (the "
        "receiver's frames lie on a fixed grid, so an exchange that begins late in a frame "
        "takes a little less, and the ratio can fall just under 1). The run of the median "
        "ratio of 3.\n\n"
     << "| Whole update | Receiver's own time | Restarts | Erase | Other exchanges | Over the "
        "receiver's own time | From the boot loader's arrival to the zone query |\n"
     << "|---|---|---|---|---|---|---|\n";
  const uint32_t kib = 64;
  const double* ratio = F("9", kib, "ratio");
  auto ms = [&](const char* key, int decimals) {
    const double* v = F("9", kib, key);
    return v == nullptr ? std::string("not run") : Fixed(*v, decimals) + " ms";
  };
  const double* exchanges = F("9", kib, "exchanges");
  md << "| " << ms("span_ms", 1) << " | " << ms("own_ms", 1) << " | " << ms("restarts_ms", 1)
     << " | " << ms("erase_ms", 1) << " | "
     << (exchanges == nullptr ? std::string("not run") : Fixed(*exchanges, 0) + " × 1 ms")
     << " | " << (ratio == nullptr ? std::string("not run") : Fixed(*ratio, 4)) << " | "
     << ms("boot_to_zone_ms", 2) << " |\n";
  md << "\nGoal (≤ " << Fixed(kRecordedGoal, 2) << ") met: "
     << (ratio == nullptr ? std::string("not run")
         : *ratio <= kRecordedGoal ? std::string("yes")
                                   : std::string("no"))
     << ".\n\n";
  return md.str();
}

// Replaces the section under `heading` in the report at `path`, or adds it
// before the figures' descriptions when it has none.
bool ReplaceSection(const std::string& path, const char* heading, const std::string& section) {
  std::string doc = ReadAll(path);
  const size_t at = doc.find(heading);
  if (at != std::string::npos) {
    const size_t next = doc.find("\n## ", at + 1);
    doc.replace(at, next == std::string::npos ? std::string::npos : next + 1 - at, section);
  } else {
    const size_t how = doc.find("## How each figure is taken");
    doc.insert(how == std::string::npos ? doc.size() : how, section);
  }
  std::ofstream out(path, std::ios::trunc);
  out << doc;
  return static_cast<bool>(out);
}

}  // namespace

bool WriteReportSection(const ReportOptions& options) {
  return ReplaceSection(options.path, kManyHeading, ManySection(options));
}

bool WriteRecordedSection(const ReportOptions& options) {
  return ReplaceSection(options.path, kRecordedHeading, RecordedSection(options));
}

bool WriteWebSection(const ReportOptions& options) {
  std::string doc = ReadAll(options.path);
  const size_t at = doc.find("\n## The web page\n");
  if (doc.empty() || at == std::string::npos) return false;
  doc.replace(at, std::string::npos, WebAndNotes(options));
  std::ofstream out(options.path, std::ios::trunc);
  out << doc;
  return static_cast<bool>(out);
}

bool WriteReport(const ReportOptions& options) {
  std::ostringstream md;
  const unsigned cores = std::thread::hardware_concurrency();
  md << "# Performance\n\n"
     << "Written by `scripts/bench.sh` (do not edit; run the script again). Measured on "
     << UtcNow() << ", commit `" << options.commit << "`, " << cores << " core"
     << (cores == 1 ? "" : "s") << " (" << CpuModel() << "), release build"
     << (F("machine", 0, "load_1min") != nullptr
             ? ", load average " + Fixed(*F("machine", 0, "load_1min"), 2) + " when it began"
             : std::string())
     << ".\n\n"
     << "An update is bounded by the receiver: one block of at most 46 bytes per request and "
        "reply, at most one report per millisecond each way. The figures show what the "
        "program adds to that, for images of 8, 64 and 256 KiB of region (179, 1425 and 5699 "
        "blocks).\n\n";

  const std::vector<uint32_t>& sizes = ImageSizesKiB();
  md << "| # | Figure |";
  for (uint32_t kib : sizes) md << " " << kib << " KiB |";
  md << " Goal | Met |\n|---|---|";
  for (size_t i = 0; i < sizes.size(); ++i) md << "---|";
  md << "---|---|\n";

  auto row = [&](const std::string& number, const std::string& name,
                 const std::function<std::string(uint32_t)>& cell, const std::string& goal,
                 const std::string& met) {
    md << "| " << number << " | " << name << " |";
    for (uint32_t kib : sizes) md << " " << cell(kib) << " |";
    md << " " << goal << " | " << met << " |\n";
  };

  // 1: host round trip per block.
  {
    const bool measured = AnySize("1", "wall_p99_us");
    const bool wall_ok = AllSizes("1", "wall_p99_us", [](double v) { return v <= kHostGoalUs; });
    const bool cpu_ok = AllSizes("1", "cpu_p99_us", [](double v) { return v <= kHostGoalUs; });
    const bool median_ok = AllSizes("1", "wall_p50_us", [](double v) { return v <= kHostGoalUs; });
    std::string met = !measured ? "not run"
                      : wall_ok && cpu_ok
                          ? "yes"
                          : median_ok ? "median yes, 99th percentile no: see note 1"
                                      : "no: see note 1";
    row("1", "Host round trip per block, wall time median / 99th percentile",
        [](uint32_t kib) { return Pair(F("1", kib, "wall_p50_us"), F("1", kib, "wall_p99_us"), 1, "µs"); },
        "≤ 20 µs (2 % of a 1 ms USB frame)", met);
    row("1", "Host round trip per block, CPU time median / 99th percentile",
        [](uint32_t kib) { return Pair(F("1", kib, "cpu_p50_us"), F("1", kib, "cpu_p99_us"), 1, "µs"); },
        "≤ 20 µs", !measured ? "not run" : cpu_ok ? "yes" : "no: see note 1");
  }
  // 2: whole update against the paced receiver.
  {
    const bool measured = AnySize("2", "ratio");
    const bool ok = AllSizes("2", "ratio", [](double v) { return v <= kPacedGoal; });
    row("2", "Whole update through the dialog (headless), paced receiver: wall time / floor",
        [](uint32_t kib) {
          const double* r = F("2", kib, "ratio");
          const double* w = F("2", kib, "wall_ms");
          const double* f = F("2", kib, "floor_ms");
          if (r == nullptr || w == nullptr || f == nullptr) return std::string("not run");
          const double* pace = F("2", kib, "blocks_on_pace_pct");
          const double* gap = F("2", kib, "block_gap_p50_ms");
          std::string cell =
              Fixed(*r, 3) + " (" + Fixed(*w / 1000, 2) + " s / " + Fixed(*f / 1000, 2) + " s)";
          if (pace != nullptr && gap != nullptr) {
            cell += "; blocks one frame apart: " + Fixed(*pace, 1) + " %, median gap " +
                    Fixed(*gap, 3) + " ms";
          }
          return cell;
        },
        "≤ 1.05", !measured ? "not run" : ok ? "yes" : "no: see note 2");
  }
  // 2r: figure 2 with the recorder on (--record).
  {
    const bool measured = AnySize("2r", "wall_ms") && AnySize("2", "wall_ms");
    bool ok = measured;
    for (uint32_t kib : sizes) {
      const double* with = F("2r", kib, "wall_ms");
      const double* without = F("2", kib, "wall_ms");
      if (with != nullptr && without != nullptr) ok = ok && *with <= *without * kRecordingGoal;
    }
    row("2r", "As 2, with the recording on (`--record`): wall time beside 2's",
        [](uint32_t kib) {
          const double* with = F("2r", kib, "wall_ms");
          const double* without = F("2", kib, "wall_ms");
          if (with == nullptr || without == nullptr) return std::string("not run");
          return Fixed(*with / *without, 3) + " (" + Fixed(*with / 1000, 2) + " s)";
        },
        "≤ 1.02", !measured ? "not run" : ok ? "yes" : "no");
  }
  // 3: CPU time of the command line.
  row("3", "CPU time (user + system) of `vantrel-update --sim --yes update`, per block (whole run)",
      [](uint32_t kib) {
        const double* b = F("3", kib, "cpu_us_per_block");
        const double* t = F("3", kib, "cpu_ms");
        if (b == nullptr || t == nullptr) return std::string("not run");
        return Fixed(*b, 1) + " µs (" + Fixed(*t, 0) + " ms)";
      },
      "none set; flat as images grow", AnySize("3", "cpu_ms") ? "shown" : "not run");
  // 4: peak memory.
  {
    const bool measured = AnySize("4-cli", "max_rss_mib");
    const bool ok = AllSizes("4-cli", "max_rss_mib", [](double v) { return v <= kCliRssGoalMiB; });
    row("4", "Peak resident set of the command-line update",
        [](uint32_t kib) {
          const double* v = F("4-cli", kib, "max_rss_mib");
          return v == nullptr ? std::string("not run") : Fixed(*v, 1) + " MiB";
        },
        "≤ 8 MiB", !measured ? "not run" : ok ? "yes" : "no: see note 4");
    const double* demo = F("4-demo", 0, "max_rss_mib");
    md << "| 4 | Peak resident set of the demo (its own 8 KiB update, trace printed) | "
       << (demo == nullptr ? std::string("not run") : Fixed(*demo, 1) + " MiB")
       << " | | | none set | shown |\n";
  }
  // 5: event-loop stalls.
  {
    const bool measured = AnySize("5-headless", "stall_max_ms");
    const bool ok = AllSizes("5-headless", "stall_max_ms", [](double v) { return v < kStallGoalMs; });
    row("5", "Event-loop stalls, headless toolkit: 99th percentile / maximum",
        [](uint32_t kib) {
          return Pair(F("5-headless", kib, "stall_p99_ms"), F("5-headless", kib, "stall_max_ms"),
                      2, "ms");
        },
        "< 16 ms (one 60 Hz frame)", !measured ? "not run" : ok ? "yes" : "no: see note 5");
    const bool qt_measured = AnySize("5-qt", "stall_max_ms");
    const bool qt_ok = AllSizes("5-qt", "stall_max_ms", [](double v) { return v < kStallGoalMs; });
    row("5", "Event-loop stalls, Qt toolkit (offscreen): 99th percentile / maximum",
        [](uint32_t kib) {
          return Pair(F("5-qt", kib, "stall_p99_ms"), F("5-qt", kib, "stall_max_ms"), 2, "ms");
        },
        "< 16 ms",
        !qt_measured ? "not measured: this build has no Qt toolkit (VU_BUILD_QT off)"
        : qt_ok      ? "yes"
                     : "no: see note 5");
  }
  // 6: through a real kernel.
  {
    const auto kernel = KernelFigures(options.kernel_log);
    row("6", "Through a real kernel (qemu guest, hidraw, uhid): update per block / raw write-and-read, medians",
        [&](uint32_t kib) {
          auto it = kernel.find(kib);
          if (it == kernel.end()) return std::string("—");
          const auto& v = it->second;
          auto get = [&](const char* k) { auto i = v.find(k); return i == v.end() ? NAN : i->second; };
          return Fixed(get("ratio"), 2) + " (" + Fixed(get("update_us_per_block"), 0) + " µs / " +
                 Fixed(get("raw_us_per_block"), 0) + " µs)";
        },
        "none set; close to 1",
        kernel.empty() ? "not run: no kernel-tier log (`scripts/bench.sh --kernel`)"
                       : "shown (tier run of " + FileTime(options.kernel_log) + ")");
  }

  // 7: the size of the Windows program.
  {
    struct stat st {};
    const bool built =
        !options.windows_program.empty() && stat(options.windows_program.c_str(), &st) == 0;
    const double kib = static_cast<double>(st.st_size) / 1024.0;
    md << "| 7 | Size of the shipped `update.exe` (32-bit, static, stripped) | "
       << (built ? Fixed(kib, 1) + " KiB (" + std::to_string(st.st_size) + " bytes)"
                 : std::string("not built"))
       << " | | | ≤ 512 KiB | "
       << (!built                             ? "not built: no mingw-w64 cross compiler"
           : kib <= kWindowsProgramGoalKiB ? "yes"
                                            : "no")
       << " |\n";
  }

  md << "\n" << ManySection(options) << RecordedSection(options);

  md << "## How each figure is taken\n\n"
     << "1. `BootWriteFlash` through `CHid` on the simulated bus, the receiver model answering "
        "each block at once (no pacing), so the time is the host's: the report and its CRC, the "
        "write, the bus, the model and the read of the reply. Each block is timed on its own "
        "(wall clock and the process's CPU clock); at least 30000 blocks per size.\n"
     << "2. The whole update through `CUpdateDlg` on the headless toolkit, against the receiver "
        "model with `usb_pacing` (one report per millisecond each way), from the user's "
        "confirmation to the success message. The floor is one frame per request and reply "
        "exchanged: the zone query, the erase, one per block, the finish, the CRC check and the "
        "reset. Median of 3 runs. The time from one block's start to the next (from the "
        "block's trace line, through a sink that only notes the time) shows whether the "
        "host keeps pace at each block: one frame apart is on pace. The model keeps its frames on a fixed grid from its start "
        "(a report takes the current frame if it is free, its reply the next frame), as a USB "
        "host controller does, so the sleeps of the simulation do not add to the figure.\n"
     << "3. `vantrel-update --sim --yes update FILE` as a child process, output not on a "
        "terminal; CPU time from `wait4`, the whole run (start-up, waiting for the receiver, "
        "the two mode changes of the simulated receiver, which take 0.7 s each, the erase, the "
        "blocks) divided by the blocks. Median of 3 runs.\n"
     << "4. The peak resident set (`VmHWM`, see note 4) of the same runs, the largest of 3; "
        "and of `vantrel-update-demo`, which prints every trace line.\n"
     << "5. During runs like those of figure 2 (runs of their own, so that the probe does not "
        "weigh on figure 2), a probe posts a call to the dialog's loop once a "
        "millisecond (`DialogWindow::Post`) and notes how long it waited before the loop ran "
        "it: the time the user-interface thread was away from its loop, including the probes "
        "of the receiver on that thread (at start and when it comes back). All probes of 3 "
        "runs.\n"
     << "6. In the kernel-level tier (Debian's kernel under qemu, one boot): the simulated "
        "receiver served through `/dev/uhid`, the boot-mode update command by command through "
        "`CHid` on the Linux back end (hidraw, `poll()`), and beside it a raw loop on the same "
        "hidraw node that writes a block report and reads its reply with plain `write()` and "
        "`read()`. Each block is timed on its own and the figure is the ratio of the two "
        "medians (the emulated machine stalls now and then; the median leaves that out): "
        "what the updater's path costs over the bare kernel round trip. The guest's absolute "
        "times mean nothing (emulated processor, debug build).\n"
     << "7. The file size of `build/windows-x86/app/update.exe`, the program a Windows user "
        "downloads, as the `windows-x86` preset builds it (optimised for size, unused code "
        "dropped by the linker, symbols stripped, the C++ runtime linked in). Not a time: the "
        "same sources give the same size; the goal is checked by the test "
        "`win_program_format` of that preset.\n";

  md << WebAndNotes(options);

  std::ofstream out(options.path, std::ios::trunc);
  out << md.str();
  return static_cast<bool>(out);
}
