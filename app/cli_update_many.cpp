// Several receivers updated at once: one ReceiverUpdate per receiver, each
// behind a filter that shows it its own port alone and on a thread of its
// own. All are found and probed first, the versions of all confirmed in
// one question, then each is switched, written and awaited by itself: one
// failure stops no other.
#include <algorithm>
#include <condition_variable>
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

namespace {

using Clock = std::chrono::steady_clock;

// Without a terminal, a progress line every this many per cent.
constexpr int kPlainStep = 10;
constexpr int kBarWidth = 30;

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
  std::string reason;
};

// Every receiver's line: on a terminal a block of lines redrawn in place
// under whatever is said meanwhile; otherwise plain lines as things happen;
// with --json one object per line on standard output. One lock orders
// every update's output.
class Board {
 public:
  Board(const CliEnvironment& env, bool json, uint32_t file_version)
      : env_(env), json_(json), file_version_(file_version) {}

  size_t Add(const std::string& port, const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_.push_back(Row{});
    rows_.back().port = port;
    rows_.back().node = node;
    return rows_.size() - 1;
  }

  // What the probe learnt, once every receiver has been probed.
  void Found(size_t i, const std::string& port, uint16_t product, bool in_boot_loader,
             uint32_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_[i].port = port;
    rows_[i].product = product;
    rows_[i].in_boot_loader = in_boot_loader;
    if (!in_boot_loader) rows_[i].before = version;
  }
  void CameBack(size_t i, uint32_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_[i].after = version;
  }

  // From here the receivers' lines are drawn (the question is behind).
  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = true;
    if (env_.interactive && !json_) RedrawLocked();
  }
  // The last drawing; the board stays as it is above what follows.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (env_.interactive && !json_ && live_) RedrawLocked();
    live_ = false;
    drawn_ = 0;
  }

  void Note(size_t i, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    SayLocked(Prefixed(i, line));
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
    if (json_) {
      EmitLocked(row, "step");
    } else if (live_ && !env_.interactive) {
      PrintTo(env_.err, Prefixed(i, StepText(step)));
    }
    if (live_ && env_.interactive && !json_) RedrawLocked();
  }

  void Progress(size_t i, int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    Row& row = rows_[i];
    // 0 is the bar's rest position, not progress worth a line.
    if (percent <= 0 || percent == row.percent) return;
    const int previous = row.percent;
    row.percent = percent;
    const bool step_crossed = previous == 0 || percent / kPlainStep != previous / kPlainStep;
    if (json_) {
      if (step_crossed) EmitLocked(row, "progress");
    } else if (env_.interactive) {
      if (live_) RedrawLocked();
    } else if (step_crossed) {
      PrintTo(env_.err, Prefixed(i, TrFormat("progress %d%%", percent)));
    }
  }

  void Ended(size_t i, ReceiverResult result, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The step stays where the update ended: it says where a failure was.
    Row& row = rows_[i];
    row.result = result;
    row.reason = reason;
    if (json_) {
      EmitLocked(row, "result");
    } else if (env_.interactive) {
      if (live_) RedrawLocked();
    } else if (live_) {
      PrintTo(env_.err, Prefixed(i, ResultText(result)));
    }
  }

  std::vector<Row> Rows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rows_;
  }

  // Each receiver's result on standard output (or the summary object), and
  // the reason of each that failed on the error stream.
  void Summary() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t updated = 0;
    for (const Row& row : rows_) updated += row.result == ReceiverResult::Succeeded;
    if (json_) {
      nlohmann::ordered_json doc;
      doc["event"] = "summary";
      doc["receivers"] = nlohmann::ordered_json::array();
      for (const Row& row : rows_) doc["receivers"].push_back(ToJson(row));
      doc["updated"] = updated;
      doc["total"] = rows_.size();
      PrintTo(env_.out, JsonText(doc));
    } else {
      for (const Row& row : rows_) {
        std::string line = RowFacts(row) + "  " + ResultText(row.result);
        if (row.result == ReceiverResult::Skipped) line += ": " + row.reason;
        PrintTo(env_.out, line);
      }
      PrintTo(env_.out, TrFormat("Updated: %s of %s receivers", std::to_string(updated).c_str(),
                                 std::to_string(rows_.size()).c_str()));
    }
    for (const Row& row : rows_) {
      if (row.result != ReceiverResult::Failed && row.result != ReceiverResult::Stopped &&
          row.result != ReceiverResult::NotBack) {
        continue;
      }
      Fail(env_, Label(row) + ": " + row.reason);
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
    return Label(rows_[i]) + ": " + line;
  }

  void SayLocked(const std::string& line) {
    if (live_ && env_.interactive && !json_) {
      ClearLocked();
      PrintTo(env_.err, line);
      DrawLocked();
    } else {
      PrintTo(env_.err, line);
    }
  }

  nlohmann::ordered_json ToJson(const Row& row) const {
    nlohmann::ordered_json o;
    o["port"] = row.port;
    o["product"] = row.product ? nlohmann::ordered_json(*row.product) : nullptr;
    o["firmware_before"] = row.before ? nlohmann::ordered_json(VersionText(*row.before)) : nullptr;
    o["firmware_file"] = VersionText(file_version_);
    o["firmware_after"] = row.after ? nlohmann::ordered_json(VersionText(*row.after)) : nullptr;
    o["stage"] = StepName(row.step);
    o["percent"] = row.percent;
    const char* result = ResultName(row.result);
    o["result"] = result != nullptr ? nlohmann::ordered_json(result) : nullptr;
    o["reason"] = row.reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(row.reason);
    return o;
  }

  void EmitLocked(const Row& row, const char* event) {
    nlohmann::ordered_json o;
    o["event"] = event;
    o.update(ToJson(row));
    PrintTo(env_.out, JsonText(o));
  }

  std::string LineOf(const Row& row) const {
    const int filled = row.percent * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '-');
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%", row.percent);
    const std::string state =
        row.result == ReceiverResult::Running ? StepText(row.step) : ResultText(row.result);
    return RowFacts(row) + "  [" + bar + "] " + pct + "  " + state;
  }

  // Back to the board's first line, clearing it and everything below.
  void ClearLocked() {
    if (drawn_ > 0) std::fprintf(env_.err, "\x1b[%dA\r\x1b[J", drawn_);
    drawn_ = 0;
  }
  void DrawLocked() {
    for (const Row& row : rows_) std::fprintf(env_.err, "%s\n", LineOf(row).c_str());
    std::fflush(env_.err);
    drawn_ = static_cast<int>(rows_.size());
  }
  void RedrawLocked() {
    ClearLocked();
    DrawLocked();
  }

  const CliEnvironment& env_;
  const bool json_;
  const uint32_t file_version_;
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  std::set<std::string> said_;
  bool live_ = false;
  int drawn_ = 0;  // lines of the board on the terminal below the cursor's line
};

// One receiver's report: its row of the board.
class RowReport : public UpdateReport {
 public:
  RowReport(Board& board, size_t index) : board_(board), index_(index) {}
  // The mode and versions are the board's columns, not lines of their own.
  void Result(const std::string&) override {}
  void Note(const std::string& line) override { board_.Note(index_, line); }
  void StopWarning(const std::string& line) override { board_.SayOnce(line); }
  void Step(ReceiverStep step) override { board_.Step(index_, step); }
  void Progress(int percent) override { board_.Progress(index_, percent); }
  void Succeeded() override {}
  void CameBack(uint32_t version) override { board_.CameBack(index_, version); }
  void Ended(ReceiverResult result, const std::string& reason) override {
    board_.Ended(index_, result, reason);
  }

 private:
  Board& board_;
  const size_t index_;
};

// The device changes of the whole back end, for the wait for a first
// receiver.
class AnyChange : public DeviceEventTarget {
 public:
  void PostDeviceChange(uint32_t, uintptr_t) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      changed_ = true;
    }
    cv_.notify_all();
  }
  void Wait(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return changed_; });
    changed_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool changed_ = false;
};

// The receivers present, one per port, in enumeration order; waits up to
// --wait for a first one. Receivers whose port cannot be told cannot be
// followed through their restart: each comes back with port "".
std::vector<ReceiverEntry> PortsPresent(HidPlatform& platform, const CliOptions& options,
                                      const CliEnvironment& env) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.wait_seconds);
  AnyChange changes;
  NotifyHandle registration = nullptr;
  std::vector<ReceiverEntry> present = FindReceivers(platform, env.port_of);
  if (present.empty()) {
    registration = platform.RegisterNotifications(&changes);
    if (env.interactive) {
      PrintTo(env.err,
              TrFormat("Waiting for the receiver (up to %u s)...", options.wait_seconds));
    }
  }
  while (present.empty() && Clock::now() < deadline) {
    changes.Wait(deadline);
    present = FindReceivers(platform, env.port_of);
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

}  // namespace

int RunUpdateMany(const CliOptions& options, HidPlatform& platform, const CliEnvironment& env,
                  const FileFacts& facts) {
  const FirmwareImage& image = facts.image;
  const uint32_t file_version = image.Header().version & 0x7FFFFFFF;

  std::vector<ReceiverEntry> ports;
  for (const std::string& port : options.ports) ports.push_back(ReceiverEntry{{}, "", port});
  if (ports.empty() && !options.port.empty()) ports.push_back(ReceiverEntry{{}, "", options.port});
  if (options.all) {
    ports = PortsPresent(platform, options, env);
    if (ports.empty()) {
      const std::string diagnosis = env.access_diagnosis ? env.access_diagnosis() : "";
      Fail(env, !diagnosis.empty()
                    ? diagnosis
                    : TrFormat("no receiver found (waited %u s)", options.wait_seconds));
      return kExitFailed;
    }
  } else if (ports.empty()) {
    ports.emplace_back();  // the only receiver present
  }

  Board board(env, options.json, file_version);
  std::vector<Target> targets(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    Target& t = targets[i];
    t.port = ports[i].port;
    t.row = board.Add(t.port, ports[i].node);
    t.report = std::make_unique<RowReport>(board, t.row);
    t.unknown_port = options.all && t.port.empty();
    HidPlatform* target = &platform;
    if (!t.port.empty()) {
      t.on_port = std::make_unique<PortFilteredHidPlatform>(platform, t.port, env.port_of);
      target = t.on_port.get();
    }
    t.update = std::make_unique<ReceiverUpdate>(options, env, *target, t.port, image, *t.report,
                                                /*skip_other_products=*/options.all);
  }

  // Found and probed, all at once: nothing is touched yet.
  OnThreads(targets.size(), [&](size_t i) {
    Target& t = targets[i];
    if (t.unknown_port) {
      t.update->Refuse(Tr("its port cannot be told, so it cannot be followed through its "
                          "restart; update it alone"),
                       /*skipped=*/false);
      return;
    }
    t.update->Prepare();
  });

  // The version rules of the single update, for each receiver. With --all a
  // receiver that already runs the file's version is up to date: skipped.
  std::vector<Target*> ready;
  std::string question;
  for (Target& t : targets) {
    ReceiverUpdate& u = *t.update;
    if (u.Result() != ReceiverResult::Running) continue;
    board.Found(t.row, u.Port(), u.ProductCode(), u.InBootLoader(), u.AppVersion());
    std::string note;
    if (const std::optional<std::string> refusal = u.VersionRefusal(&note)) {
      u.Refuse(*refusal, options.all && CompareVersions(u.FileVersion(), u.AppVersion()) == 0);
      continue;
    }
    ready.push_back(&t);
    question += "  " + board.RowFacts(board.Rows()[t.row]) + "\n";
    if (!note.empty()) question += "    " + note + "\n";
  }

  // One question for all of them, each with both versions.
  if (!ready.empty()) {
    ConsoleTerminal terminal(env.err, env.in, env.interactive);
    terminal.SetAssumeYes(options.yes);
    const std::string text =
        TrFormat("Firmware %s, to be written to:", VersionText(file_version).c_str()) + "\n" +
        question.substr(0, question.size() - 1);
    if (!terminal.AskUpdate(text)) {
      for (Target* t : ready) t->update->Decline();
      ready.clear();
    }
  }

  // Each on its own from here: switched, written and awaited. A signal no
  // longer ends the program at once, with some receivers in their boot
  // loader: every update stops at its next step and says where it left its
  // receiver.
  board.Start();
  if (!ready.empty()) {
    StopSignals stops;
    for (Target* t : ready) t->update->ShareStops(&stops);
    OnThreads(ready.size(), [&](size_t i) { ready[i]->update->Proceed(); });
  }
  board.Stop();
  board.Summary();

  // A stop by a signal tells its own status; otherwise all must have
  // succeeded (an up-to-date or foreign receiver skipped is no failure).
  bool any_updatable = false;
  int code = kExitOk;
  for (const Target& t : targets) {
    const ReceiverResult r = t.update->Result();
    if (r == ReceiverResult::Stopped) return t.update->ExitCode();
    if (r == ReceiverResult::Failed) code = kExitFailed;
    if (r == ReceiverResult::NotBack && code == kExitOk) code = kExitNotBack;
    if (r != ReceiverResult::Skipped || t.update->ProductCode() == image.Header().firmware_type) {
      any_updatable = true;
    }
  }
  if (!any_updatable) {
    Fail(env, TrFormat("no receiver present is product %s, the file's",
                       Hex(image.Header().firmware_type).c_str()));
    return kExitFailed;
  }
  return code;
}
