// The update of the receivers chosen, one or several: one ReceiverUpdate per
// receiver, each on a thread of its own (several: each behind a filter that
// shows it its own port alone). All are found and probed first, the
// versions of all confirmed in one question, then each is switched, written
// and awaited by itself: one failure stops no other. What they say goes to
// rows, which one of the renderers shows.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/cli_common.h"
#include "app/receiver_update.h"
#include "app/receivers.h"
#include "platform/console/console_terminal.h"
#include "platform/console/stop_signals.h"
#include "res/messages.h"
#include "ui/lang.h"

namespace {

using Clock = std::chrono::steady_clock;

// Without a terminal, a progress line every this many per cent.
constexpr int kPlainStep = 10;
constexpr int kBarWidth = 30;
// --all: the receivers present are taken once none has arrived or gone for
// this long.
constexpr int kAllSettleMs = 1000;

const char* StepName(ReceiverStep step) {
  switch (step) {
    case ReceiverStep::Searching: return "searching";
    case ReceiverStep::Ready: return "ready";
    case ReceiverStep::Switching: return "switching";
    case ReceiverStep::Preparing: return "preparing";
    case ReceiverStep::ZoneQuery: return "zone_query";
    case ReceiverStep::Erasing: return "erasing";
    case ReceiverStep::Writing: return "writing";
    case ReceiverStep::Finishing: return "finishing";
    case ReceiverStep::CrcCheck: return "crc_check";
    case ReceiverStep::Restarting: return "restarting";
    case ReceiverStep::Returning: return "returning";
  }
  return "";
}

std::string StepText(ReceiverStep step) {
  switch (step) {
    case ReceiverStep::Searching: return Tr("searching");
    case ReceiverStep::Ready: return Tr("ready");
    case ReceiverStep::Switching: return Tr("switching to its boot loader");
    case ReceiverStep::Preparing: return Tr("opening");
    case ReceiverStep::ZoneQuery: return Tr("asking its zone");
    case ReceiverStep::Erasing: return Tr("erasing");
    case ReceiverStep::Writing: return Tr("writing");
    case ReceiverStep::Finishing: return Tr("finishing");
    case ReceiverStep::CrcCheck: return Tr("checking the CRC");
    case ReceiverStep::Restarting: return Tr("restarting");
    case ReceiverStep::Returning: return Tr("waiting for its return");
  }
  return "";
}

const char* ResultName(ReceiverResult result) {
  switch (result) {
    case ReceiverResult::Running: return nullptr;
    case ReceiverResult::Succeeded: return "succeeded";
    case ReceiverResult::Failed: return "failed";
    case ReceiverResult::Skipped: return "skipped";
    case ReceiverResult::Stopped: return "stopped";
    case ReceiverResult::NotBack: return "not_back";
  }
  return nullptr;
}

std::string ResultText(ReceiverResult result) {
  switch (result) {
    case ReceiverResult::Running: return "";
    case ReceiverResult::Succeeded: return Tr("updated");
    case ReceiverResult::Failed: return Tr("failed");
    case ReceiverResult::Skipped: return Tr("skipped");
    case ReceiverResult::Stopped: return Tr("stopped");
    case ReceiverResult::NotBack: return Tr("written, not back");
  }
  return "";
}

// The columns a character takes on a terminal: 2 for the wide scripts
// (CJK, Hangul, full-width forms), 1 otherwise.
int CharColumns(char32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                    (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

// Each character of `line` (UTF-8): its byte offset and its columns. A
// byte that starts no whole sequence counts as one character.
std::vector<std::pair<size_t, int>> CharsOf(const std::string& line) {
  std::vector<std::pair<size_t, int>> chars;
  for (size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > line.size()) len = 1;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    chars.emplace_back(i, CharColumns(c));
    i += len;
  }
  return chars;
}

// The columns `line` takes on a terminal.
int Columns(const std::string& line) {
  int total = 0;
  for (const auto& c : CharsOf(line)) total += c.second;
  return total;
}

// `line` (UTF-8) cut to `columns`; as it is when that is unknown (< 1).
std::string FitToColumns(const std::string& line, int columns) {
  if (columns < 1) return line;
  int used = 0;
  for (const auto& c : CharsOf(line)) {
    used += c.second;
    if (used > columns) return line.substr(0, c.first);
  }
  return line;
}

// "usb-0000:00:14.0-3" in at most `columns`: its start and end kept, the
// middle (what the ports of one machine share) left out.
std::string ShortenMiddle(const std::string& text, size_t columns) {
  if (text.size() <= columns || columns < 5) return text;
  // Ports are ASCII (other bytes shown escaped); a translated label is kept.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return text;
  }
  const size_t keep = columns - 3;
  return text.substr(0, keep / 2) + "..." + text.substr(text.size() - (keep - keep / 2));
}

// What is known of one receiver's update; kept by the board.
struct Row {
  std::string port;
  std::string node;  // shown in its place when the port cannot be told
  std::optional<uint16_t> product;
  bool in_boot_loader = false;
  std::optional<uint32_t> before;  // its version when found (application mode)
  std::optional<uint32_t> after;   // the version it came back with
  ReceiverStep step = ReceiverStep::Searching;
  int percent = 0;
  ReceiverResult result = ReceiverResult::Running;
  std::optional<ResultCode> code;
  bool left_in_boot_loader = false;
  std::string reason;
};

// How the rows are shown. One: a single receiver as the update of one has
// always told it (its mode and versions on standard output, the bar and
// what is awaited on the terminal, the reason once at the end). Board: the
// receivers' lines redrawn in place on a terminal. Lines: plain lines as
// things happen. Json: one object per line on standard output.
enum class Style { One, Board, Lines, Json };

// Every receiver's row, and the renderer that shows it. One lock orders
// every update's output.
class Board {
 public:
  Board(const CliEnvironment& env, Style style, ConsoleTerminal& terminal, uint32_t file_version,
        std::string sha256, bool dry_run)
      : env_(env), style_(style), terminal_(terminal), file_version_(file_version),
        sha256_(std::move(sha256)), dry_run_(dry_run) {}

  size_t Add(const std::string& port, const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_.push_back(Row{});
    rows_.back().port = port;
    rows_.back().node = node;
    return rows_.size() - 1;
  }

  // What a probe has learnt, as soon as it has: the port, product, mode and
  // version are in every later line. Nothing known yet is left as it is.
  void Probed(size_t i, const std::string& port, uint16_t product, bool in_boot_loader,
              uint32_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[i];
    if (row.port.empty()) row.port = port;
    // Once read, the probe's facts stay: after the return the session
    // holds the new version.
    if (product == kProductCodeNone || row.product) return;
    row.product = product;
    row.in_boot_loader = in_boot_loader;
    if (!in_boot_loader) row.before = version;
  }
  void CameBack(size_t i, uint32_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_[i].after = version;
  }

  // From here the receivers' lines are drawn (the question is behind).
  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = true;
    if (style_ == Style::Board) RedrawLocked();
  }
  // The last drawing; the board stays as it is above what follows.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (style_ == Style::Board && live_) RedrawLocked();
    live_ = false;
  }

  // A result line (the receiver's mode and versions): the board's columns
  // say it for several; one receiver says it on standard output, after its
  // bar's line.
  void Result(const std::string& line) {
    if (style_ != Style::One) return;
    terminal_.EndProgressLine();
    PrintTo(env_.out, line);
  }
  void Note(size_t i, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    SayLocked(style_ == Style::One ? line : Prefixed(i, line));
  }
  // Said once, however many updates hear the same Ctrl-C.
  void SayOnce(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (said_.insert(line).second) SayLocked(line);
  }

  void Step(size_t i, ReceiverStep step) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[i];
    if (row.step == step && step != ReceiverStep::Searching) return;
    row.step = step;
    switch (style_) {
      case Style::One:
        if (step == ReceiverStep::Switching) {
          terminal_.PrintLine(Tr("Switching the receiver to its boot loader..."));
        }
        break;
      case Style::Json: EmitLocked(row, "step"); break;
      case Style::Lines:
        if (live_) PrintTo(env_.err, Prefixed(i, StepText(step)));
        break;
      case Style::Board:
        if (live_) RedrawLocked();
        break;
    }
  }

  void Progress(size_t i, int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[i];
    // 0 is the bar's rest position, not progress worth a line.
    if (percent <= 0 || percent == row.percent) return;
    const int previous = row.percent;
    row.percent = percent;
    const bool step_crossed = previous == 0 || percent / kPlainStep != previous / kPlainStep;
    switch (style_) {
      case Style::One: terminal_.DrawProgress(percent); break;
      case Style::Json:
        if (step_crossed) EmitLocked(row, "progress");
        break;
      case Style::Lines:
        if (step_crossed) PrintTo(env_.err, Prefixed(i, TrFormat("progress %d%%", percent)));
        break;
      case Style::Board:
        if (live_) RedrawLocked();
        break;
    }
  }

  // Back with the file's version: one receiver says so as the dialog does.
  void Succeeded() {
    if (style_ != Style::One) return;
    terminal_.EndProgressLine();
    PrintTo(env_.out,
            MessageText(FormatSuccessMessage(LangText(env_.ui_language, kTextUpgraded))));
  }

  void Ended(size_t i, ReceiverResult result, std::optional<ResultCode> code,
             bool left_in_boot_loader, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The step stays where the update ended: it says where a failure was.
    Row& row = rows_[i];
    row.result = result;
    row.code = code;
    row.left_in_boot_loader = left_in_boot_loader;
    row.reason = reason;
    switch (style_) {
      case Style::One:
        if (!reason.empty()) {
          terminal_.EndProgressLine();
          Fail(env_, reason);
        }
        break;
      case Style::Json: EmitLocked(row, "result"); break;
      case Style::Lines:
        if (live_) PrintTo(env_.err, Prefixed(i, ResultText(result)));
        break;
      case Style::Board:
        if (live_) RedrawLocked();
        break;
    }
  }

  std::vector<Row> Rows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rows_;
  }

  // Each receiver's result on standard output (or the summary object), and
  // the reason of each that failed on the error stream. One receiver has
  // said all of it already.
  void Summary(const RunEnd& end) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (style_ == Style::Json) {
      nlohmann::ordered_json receivers = nlohmann::ordered_json::array();
      for (const Row& row : rows_) receivers.push_back(ToJson(row));
      WriteSummary(env_, SummaryJson(end, receivers, file_version_, sha256_, dry_run_));
    } else if (style_ != Style::One) {
      size_t updated = 0;
      for (const Row& row : rows_) {
        const bool would = row.code == ResultCode::WouldUpdate;
        updated += row.result == ReceiverResult::Succeeded || would;
        std::string line = RowFacts(row) + "  " + (would ? Tr("would update") : ResultText(row.result));
        if (row.result == ReceiverResult::Skipped && !would) line += Tr(": ") + row.reason;
        PrintTo(env_.out, line);
      }
      const std::string count = std::to_string(updated);
      const std::string total = std::to_string(rows_.size());
      PrintTo(env_.out,
              dry_run_ ? TrFormat("Would update: %s of %s receivers; none was touched",
                                  count.c_str(), total.c_str())
                       : TrFormat("Updated: %s of %s receivers", count.c_str(), total.c_str()));
    }
    if (style_ == Style::One) return;
    for (const Row& row : rows_) {
      if (row.result != ReceiverResult::Failed && row.result != ReceiverResult::Stopped &&
          row.result != ReceiverResult::NotBack) {
        continue;
      }
      // A port not found is named by its reason already: said once.
      const bool named = row.code == ResultCode::NotFound && !row.port.empty();
      Fail(env_, named ? row.reason : Label(row) + Tr(": ") + row.reason);
    }
  }

  // "usb-1  product 0x600A  firmware 2.10 -> 2.15": the port, the product
  // and both versions, as far as they are known.
  std::string RowFacts(const Row& row) const {
    std::string text = Label(row);
    if (row.product) text += TrFormat("  product %s", Hex(*row.product).c_str());
    if (row.in_boot_loader) {
      text += TrFormat("  in its boot loader -> %s", VersionText(file_version_).c_str());
    } else if (row.before) {
      text += TrFormat("  firmware %s -> %s", VersionText(*row.before).c_str(),
                       VersionText(row.after.value_or(file_version_)).c_str());
    }
    return text;
  }

 private:
  // A receiver as the user tells it: its port, or its node.
  static std::string Label(const Row& row) {
    if (!row.port.empty()) return ShownName(row.port);
    return (row.node.empty() ? std::string() : ShownName(row.node) + " ") + Tr("(unknown port)");
  }
  std::string Prefixed(size_t i, const std::string& line) const {
    return Label(rows_[i]) + Tr(": ") + line;
  }

  void SayLocked(const std::string& line) {
    if (style_ == Style::One) {
      terminal_.PrintLine(line);
    } else if (live_ && style_ == Style::Board) {
      ClearLocked();
      PrintTo(env_.err, line);
      DrawLocked();
    } else {
      PrintTo(env_.err, line);
    }
  }

  // A receiver's object: null only where a value is not known (yet).
  nlohmann::ordered_json ToJson(const Row& row) const {
    const auto text_or_null = [](const std::string& text) {
      return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
    };
    nlohmann::ordered_json o;
    o["port"] = text_or_null(row.port);
    o["node"] = text_or_null(row.node);
    o["mode"] = !row.product        ? nlohmann::ordered_json(nullptr)
                : row.in_boot_loader ? nlohmann::ordered_json("boot")
                                     : nlohmann::ordered_json("application");
    o["product"] = row.product ? nlohmann::ordered_json(*row.product) : nullptr;
    o["firmware_before"] = row.before ? nlohmann::ordered_json(VersionText(*row.before)) : nullptr;
    o["firmware_before_number"] = row.before ? nlohmann::ordered_json(*row.before) : nullptr;
    o["firmware_file"] = VersionText(file_version_);
    o["firmware_file_number"] = file_version_;
    o["firmware_after"] = row.after ? nlohmann::ordered_json(VersionText(*row.after)) : nullptr;
    o["firmware_after_number"] = row.after ? nlohmann::ordered_json(*row.after) : nullptr;
    o["stage"] = StepName(row.step);
    o["percent"] = row.percent;
    const char* result = ResultName(row.result);
    o["result"] = result != nullptr ? nlohmann::ordered_json(result) : nullptr;
    o["code"] = row.code ? nlohmann::ordered_json(ResultOf(*row.code).json) : nullptr;
    o["reason"] = text_or_null(row.reason);
    o["left_in_boot_loader"] = row.left_in_boot_loader;
    return o;
  }

  void EmitLocked(const Row& row, const char* event) {
    nlohmann::ordered_json o;
    o["schema_version"] = kJsonSchemaVersion;
    o["event"] = event;
    o.update(ToJson(row));
    PrintTo(env_.out, JsonText(o));
  }

  // A receiver's row for a terminal `columns` wide (0: not known). What
  // gives way on a narrow one, in order: the product and versions, the
  // port's middle, the bar; what is left over is cut.
  std::string LineOf(const Row& row, int columns) const {
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%", row.percent);
    const std::string state =
        row.result == ReceiverResult::Running ? StepText(row.step) : ResultText(row.result);
    const std::string tail = std::string(pct) + "  " + state;
    const std::string full =
        RowFacts(row) + "  " + ProgressBar(row.percent, kBarWidth) + " " + tail;
    if (columns < 1 || Columns(full) <= columns) return full;
    const std::string label = ShortenMiddle(Label(row), 16);
    for (const std::string& line :
         {label + "  " + ProgressBar(row.percent, 10) + " " + tail, label + "  " + tail}) {
      if (Columns(line) <= columns) return line;
    }
    return FitToColumns(label + "  " + tail, columns);
  }

  // The rows drawn take one line each, unless the terminal has narrowed
  // since: most terminals then rewrap each row over several lines.
  void ClearLocked() {
    const int columns = env_.columns != nullptr ? env_.columns() : 0;
    int lines = 0;
    for (const int width : drawn_widths_) lines += WrappedLines(width, columns);
    if (lines > 0) std::fprintf(env_.err, "\x1b[%dA\r\x1b[J", lines);
    drawn_widths_.clear();
  }
  void DrawLocked() {
    // One terminal line per receiver, whatever the width: a row that wrapped
    // would be left behind, copied, by the next redraw. The last column
    // stays free, as some terminals wrap on writing into it.
    const int columns = env_.columns != nullptr ? env_.columns() : 0;
    for (const Row& row : rows_) {
      const std::string line = LineOf(row, columns - 1);
      std::fprintf(env_.err, "%s\n", line.c_str());
      drawn_widths_.push_back(Columns(line));
    }
    std::fflush(env_.err);
  }
  void RedrawLocked() {
    ClearLocked();
    DrawLocked();
  }

  const CliEnvironment& env_;
  const Style style_;
  ConsoleTerminal& terminal_;
  const uint32_t file_version_;
  const std::string sha256_;
  const bool dry_run_;
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  std::set<std::string> said_;
  bool live_ = false;
  std::vector<int> drawn_widths_;  // the columns of each row drawn
};

// One receiver's report: its row of the board.
class RowReport : public UpdateReport {
 public:
  RowReport(Board& board, size_t index) : board_(board), index_(index) {}
  // The update whose probe fills the row's product, mode and version.
  void Follow(ReceiverUpdate* update) { update_ = update; }
  void Result(const std::string& line) override { board_.Result(line); }
  void Note(const std::string& line) override { board_.Note(index_, line); }
  void StopWarning(const std::string& line) override { board_.SayOnce(line); }
  void Step(ReceiverStep step) override {
    if (step == ReceiverStep::Ready) Probed();
    board_.Step(index_, step);
  }
  void Progress(int percent) override { board_.Progress(index_, percent); }
  void Succeeded() override { board_.Succeeded(); }
  void CameBack(uint32_t version) override { board_.CameBack(index_, version); }
  void Ended(ReceiverResult result, const std::string& reason) override {
    Probed();
    board_.Ended(index_, result, update_ ? update_->Code() : std::nullopt,
                 update_ && update_->LeftInBootLoader(), reason);
  }

 private:
  void Probed() {
    if (update_ == nullptr) return;
    board_.Probed(index_, update_->Port(), update_->ProductCode(), update_->InBootLoader(),
                  update_->AppVersion());
  }

  Board& board_;
  const size_t index_;
  ReceiverUpdate* update_ = nullptr;
};

// The receivers present, one per port, in enumeration order; waits up to
// --wait for a first one, and ends its wait on a stop (`stopped` then holds
// its signal). Receivers whose port cannot be told cannot be followed
// through their restart: each comes back with port "".
std::vector<ReceiverEntry> PortsPresent(HidPlatform& platform, const CliOptions& options,
                                        const CliEnvironment& env, const StopSignals& stops,
                                        int* stopped) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.wait_seconds);
  DeviceChanges changes;
  const NotifyHandle registration = platform.RegisterNotifications(&changes);
  std::vector<ReceiverEntry> present = FindReceivers(platform, env.port_of);
  if (present.empty() && env.interactive) {
    PrintTo(env.err, WaitingForReceiver(options.wait_seconds));
  }
  while (present.empty() && Clock::now() < deadline && *stopped == 0) {
    if (changes.Wait(deadline) != 0) present = FindReceivers(platform, env.port_of);
    *stopped = StopAsked(&stops);
  }
  // A bench's receivers are plugged in one after another: the set is taken
  // once none has arrived for a settle time (within --wait).
  const auto settle_from_now = [&] {
    return std::min(deadline, Clock::now() + std::chrono::milliseconds(kAllSettleMs));
  };
  Clock::time_point settle = settle_from_now();
  while (!present.empty() && Clock::now() < settle && *stopped == 0) {
    if (changes.Wait(settle) != 0) {
      present = FindReceivers(platform, env.port_of);
      settle = settle_from_now();
    }
    *stopped = StopAsked(&stops);
  }
  if (registration != nullptr) platform.UnregisterNotifications(registration);
  std::vector<ReceiverEntry> ports;
  for (const ReceiverEntry& r : present) {
    const auto same = [&](const ReceiverEntry& e) { return e.port == r.port; };
    if (r.port.empty() || std::none_of(ports.begin(), ports.end(), same)) ports.push_back(r);
  }
  return ports;
}

// Runs `body(i)` for every index on a thread of its own and waits for all.
template <typename F>
void OnThreads(size_t count, F body) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) threads.emplace_back([&body, i] { body(i); });
  for (std::thread& t : threads) t.join();
}

// One receiver's update and what it runs on.
struct Target {
  std::string port;
  std::unique_ptr<PortFilteredHidPlatform> on_port;
  size_t row = 0;
  std::unique_ptr<RowReport> report;
  std::unique_ptr<ReceiverUpdate> update;
  bool unknown_port = false;
};

// The question of one receiver, as the dialog asks it: both versions, or
// the boot loader's unknown one.
std::string OneQuestion(const ReceiverUpdate& update, const FirmwareImage& image,
                        const CliEnvironment& env) {
  // The versions as the command line writes them everywhere ("2.15 beta
  // 3"; the dialog's box keeps its own "beta3").
  const uint32_t current = update.AppVersion();
  const std::string current_text =
      current == VERSION_NONE ? MessageText(LangText(env.ui_language, kTextVersionUnknown))
                              : VersionText(current);
  return MessageText(LangText(env.ui_language, kTextNewFirmware)) + " " +
         VersionText(image.Header().version) + " " +
         MessageText(LangText(env.ui_language, kTextCurrentIs)) + " " + current_text;
}

}  // namespace

int RunUpdateMany(const CliOptions& options, HidPlatform& platform, const CliEnvironment& env,
                  const FileFacts& facts, const std::vector<ReceiverEntry>& present) {
  const FirmwareImage& image = facts.image;
  const uint32_t file_version = image.Version().ReportedWord();
  // From the first look on, a signal no longer ends the program at once:
  // every wait ends soon after it, and every update stops at its next safe
  // point and says where it left its receiver.
  StopSignals stops;

  // One receiver (no --all, at most one port): the platform as it is, or
  // its port alone, and named from the first line when it is present.
  const bool one = !options.all && options.ports.size() <= 1;
  std::vector<ReceiverEntry> ports;
  for (const std::string& port : options.ports) ports.push_back(ReceiverEntry{{}, "", port});
  if (ports.empty() && !options.port.empty()) ports.push_back(ReceiverEntry{{}, "", options.port});
  if (options.all) {
    int stopped = 0;
    ports = PortsPresent(platform, options, env, stops, &stopped);
    if (stopped != 0) {
      return EndEarly(env, options.json, "stopped",
                      TrFormat("%s; no receiver was touched",
                               DescribeUpdateOutcome(UpdateOutcome::Stopped)),
                      StopSignals::ExitCode(stopped), file_version, facts.sha256,
                      options.dry_run);
    }
    if (ports.empty()) {
      const std::string diagnosis = env.access_diagnosis ? env.access_diagnosis() : "";
      if (!diagnosis.empty()) {
        return EndEarly(env, options.json, "no-access", diagnosis, kExitFailed, file_version,
                        facts.sha256, options.dry_run);
      }
      return EndEarly(env, options.json, "no-receiver",
                      ResultMessage(ResultCode::NotFound, {}, {}, options.wait_seconds),
                      kExitFailed, file_version, facts.sha256, options.dry_run);
    }
  } else if (ports.empty()) {
    // The only receiver present, on its port when it is there already: every
    // line then names it from the first.
    ports.emplace_back();
    if (present.size() == 1) ports[0].port = present[0].port;
  }

  ConsoleTerminal terminal(env.ask != nullptr ? env.ask : env.err, env.in,
                           env.ask != nullptr || env.interactive);
  terminal.SetAssumeYes(options.yes);
  terminal.SetStopCheck([&stops] { return StopAsked(&stops) != 0; });
  // The terminal asked for its width is standard error's; the controlling
  // terminal in its place is not measured.
  if (env.ask == nullptr) terminal.SetColumns(env.columns);
  // A dry run ends in its table, one receiver or several.
  const Style style = options.json                 ? Style::Json
                      : one && !options.dry_run    ? Style::One
                      : env.interactive ? Style::Board
                                         : Style::Lines;
  Board board(env, style, terminal, file_version, facts.sha256, options.dry_run);
  std::vector<Target> targets(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    Target& t = targets[i];
    t.port = ports[i].port;
    t.row = board.Add(t.port, ports[i].node);
    t.report = std::make_unique<RowReport>(board, t.row);
    t.unknown_port = options.all && t.port.empty();
    // One receiver without a port is followed as the only one present.
    const std::string& filter = one ? options.port : t.port;
    HidPlatform* target = &platform;
    if (!filter.empty()) {
      t.on_port = std::make_unique<PortFilteredHidPlatform>(platform, filter, env.port_of);
      target = t.on_port.get();
    }
    t.update = std::make_unique<ReceiverUpdate>(options, env, *target, filter, image, *t.report,
                                                /*skip_other_products=*/options.all);
    t.report->Follow(t.update.get());
    t.update->ShareStops(&stops);
  }

  // Found and probed, all at once: nothing is touched yet.
  OnThreads(targets.size(), [&](size_t i) {
    Target& t = targets[i];
    if (t.unknown_port) {
      t.update->Refuse(ResultMessage(ResultCode::UnknownPort), /*skipped=*/false,
                       ResultCode::UnknownPort);
      return;
    }
    t.update->Prepare();
  });

  // Ports named one by one are a set: one of them missing stops the others
  // before any is touched, rather than updating part of a bench.
  std::string missing;
  for (const Target& t : targets) {
    if (!options.all && t.update->Code() == ResultCode::NotFound) {
      missing += (missing.empty() ? "" : ", ") + ShownName(t.port);
    }
  }
  if (!missing.empty()) {
    for (Target& t : targets) {
      if (t.update->Result() != ReceiverResult::Running) continue;
      t.update->Refuse(ResultMessage(ResultCode::NotUpdated, missing), /*skipped=*/false,
                       ResultCode::NotUpdated);
    }
  }

  // The version rules, for each receiver. With --all a receiver that
  // already runs the file's version is up to date: skipped.
  std::vector<Target*> ready;
  std::string question;
  for (Target& t : targets) {
    ReceiverUpdate& u = *t.update;
    if (u.Result() != ReceiverResult::Running) continue;
    std::string note;
    if (const std::optional<std::string> refusal = u.VersionRefusal(&note)) {
      const bool skipped = u.Versions() == VersionDecision::SkipUpToDate;
      u.Refuse(*refusal, skipped, u.VersionRefusalCode());
      continue;
    }
    ready.push_back(&t);
    if (style == Style::One) {
      if (!note.empty()) terminal.PrintLine(note);
      question = OneQuestion(u, image, env);
    } else {
      question += "  " + board.RowFacts(board.Rows()[t.row]) + "\n";
      if (!note.empty()) question += "    " + note + "\n";
    }
  }

  // A dry run ends each there: probed, its lock let go, untouched.
  if (options.dry_run) {
    for (Target* t : ready) {
      ReceiverUpdate& u = *t->update;
      u.Refuse(ResultMessage(ResultCode::WouldUpdate, VersionText(file_version),
                             u.InBootLoader() ? "" : VersionText(u.AppVersion())),
               /*skipped=*/true, ResultCode::WouldUpdate);
    }
    ready.clear();
  }

  // One question for all of them, each with both versions. A stop while it
  // waits for its answer ends every update there, untouched.
  if (!ready.empty()) {
    const std::string text =
        style == Style::One
            ? question
            : TrFormat("Firmware %s, to be written to:", VersionText(file_version).c_str()) +
                  "\n" + question.substr(0, question.size() - 1);
    if (!terminal.AskUpdate(text)) {
      for (Target* t : ready) t->update->Decline();
      ready.clear();
    }
  }

  // Each on its own from here: switched, written and awaited.
  board.Start();
  OnThreads(ready.size(), [&](size_t i) { ready[i]->update->Proceed(); });
  board.Stop();

  // A stop by a signal tells its own status; otherwise nothing may have
  // failed: a receiver skipped (up to date, another product) is no failure.
  RunEnd end;
  bool any_updatable = false;
  bool stopped = false;
  for (const Target& t : targets) {
    const ReceiverResult r = t.update->Result();
    if (r == ReceiverResult::Stopped && !stopped) {
      stopped = true;
      end.exit_status = t.update->ExitCode();
    }
    if (!stopped && r == ReceiverResult::Failed) end.exit_status = kExitFailed;
    if (!stopped && r == ReceiverResult::NotBack && end.exit_status == kExitOk) {
      end.exit_status = kExitNotBack;
    }
    if (r != ReceiverResult::Skipped || t.update->ProductCode() == image.Header().firmware_type) {
      any_updatable = true;
    }
  }
  board.Summary(end);
  if (!any_updatable) {
    PrintTo(env.err, TrFormat("no receiver present is product %s, the file's",
                              Hex(image.Header().firmware_type).c_str()));
  }
  return end.exit_status;
}
