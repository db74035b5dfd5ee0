// The update of the receivers chosen, one or several: one ReceiverUpdate per
// receiver, each on a thread of its own (several: each behind a filter that
// shows it its own port alone). All are found and probed first, the
// versions of all confirmed in one question, then each is switched, written
// and awaited by itself: one failure stops no other. What they say goes to
// rows, which one of the renderers shows.
#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "app/cli_board.h"
#include "app/receiver_update.h"
#include "app/receivers.h"
#include "platform/console/stop_signals.h"

namespace {

using Clock = std::chrono::steady_clock;

// --all: the receivers present are taken once none has arrived or gone for
// this long.
constexpr int kAllSettleMs = 1000;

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
    const auto end_early = [&](const char* code, const std::string& reason, int status) {
      return EndEarly(env, options.json, code, reason, status, file_version, facts.sha256,
                      options.dry_run);
    };
    if (stopped != 0) {
      return end_early(ResultOf(ResultCode::Stopped).json,
                       TrFormat("%s; no receiver was touched",
                                DescribeUpdateOutcome(UpdateOutcome::Stopped)),
                       StopSignals::ExitCode(stopped));
    }
    const std::string diagnosis =
        ports.empty() && env.access_diagnosis ? env.access_diagnosis() : "";
    if (!diagnosis.empty()) {
      return end_early(ResultOf(ResultCode::NoAccess).json, diagnosis, kExitFailed);
    }
    if (ports.empty()) {
      return end_early("no-receiver",
                       ResultMessage(ResultCode::NotFound, {}, {}, options.wait_seconds),
                       kExitFailed);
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
    t.unknown_port = options.all && t.port.empty();
    // One receiver without a port is followed as the only one present.
    const std::string& filter = one ? options.port : t.port;
    HidPlatform* target = &platform;
    if (!filter.empty()) {
      t.on_port = std::make_unique<PortFilteredHidPlatform>(platform, filter, env.port_of);
      target = t.on_port.get();
    }
    t.update = std::make_unique<ReceiverUpdate>(options, env, *target, filter, image, board,
                                                t.row, /*skip_other_products=*/options.all);
    t.update->ShareStops(&stops);
  }

  // Found and probed, all at once: nothing is touched yet.
  OnThreads(targets.size(), [&](size_t i) {
    Target& t = targets[i];
    if (t.unknown_port) {
      t.update->Refuse(ResultCode::UnknownPort, ResultMessage(ResultCode::UnknownPort));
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
      t.update->Refuse(ResultCode::NotUpdated, ResultMessage(ResultCode::NotUpdated, missing));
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
    if (u.RefuseByVersions(&note)) continue;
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
      u.Refuse(ResultCode::WouldUpdate,
               ResultMessage(ResultCode::WouldUpdate, VersionText(file_version),
                             u.InBootLoader() ? "" : VersionText(u.AppVersion())));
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
