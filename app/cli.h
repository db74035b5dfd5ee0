// The command-line front end: lists the receivers present, shows a firmware
// file's header, and updates a receiver through a receiver session: the
// file checked, the receiver probed and the versions confirmed on the
// terminal (or up front with --yes) before the receiver is switched into
// its boot loader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/record_replay.h"
#include "app/sim_options.h"
#include "firmware/update_result.h"
#include "platform/port_filter.h"

class HidPlatform;
class SimHidBus;
class StreamTraceSink;
class Inhibitor;
class UpdateLocks;
struct PendingSummary;
enum class ReceiverStep;
struct ReceiverConfig;

struct CliOptions : SimOptions, RecordOptions {
  enum class Command { Help, Version, List, Info, Update, ReplayInfo };
  Command command = Command::Help;
  std::string file;
  bool yes = false;
  // With --yes: write a version older than the receiver's, or the same.
  bool allow_older = false;
  bool allow_reinstall = false;
  bool trace = false;
  // Update unlocked where no lock folder every user shares can be used.
  bool no_shared_lock = false;
  uint32_t wait_seconds = 30;
  // The port of the receiver to update, as `list` shows it; "": the only
  // receiver present. The last one given.
  std::string port;
  // Every port given, in order, each once: update updates them all.
  std::vector<std::string> ports;
  // update: every receiver present whose product the file is built for.
  bool all = false;
  // list and info: one JSON document on standard output; update: one JSON
  // object per line for each step of each receiver, and a summary.
  bool json = false;
  // update: find and probe every receiver and say what an update would do,
  // touching none (no switch, no lock kept past the probe).
  bool dry_run = false;
  // update: the SHA-256 the file must have, 64 lower-case hexadecimal
  // digits; "": any file.
  std::string sha256;
};

// Parses the arguments (without the program name). On a usage error returns
// nullopt and sets `error`.
std::optional<CliOptions> ParseCommandLine(const std::vector<std::string>& args,
                                           std::string* error);

// The --help text.
std::string UsageText();
// The lines of --record, --replay and --replay-speed in a --help text.
std::string RecordOptionsHelp();

// The desktop program's arguments, read by the same rules as the command
// line's: the simulated receiver's options, help and version, nothing else.
struct DesktopOptions : SimOptions, RecordOptions {
  bool help = false;
  bool version = false;
};
// Parses them (without the program name). On a usage error returns nullopt
// and sets `error`. Needs no display: the program calls it before its
// toolkit starts.
std::optional<DesktopOptions> ParseDesktopCommandLine(const std::vector<std::string>& args,
                                                      std::string* error);
// The desktop program's --help text.
std::string DesktopUsageText();

// Exit codes: firmware/update_result.h.

// What the front end needs from its surroundings; tests pass their own.
struct CliEnvironment {
  std::FILE* out = stdout;   // results and JSON only
  std::FILE* err = stderr;   // the terminal (questions, progress), the reason, the trace
  std::FILE* in = stdin;     // answers to questions; null: none
  // The terminal the questions and the progress go to when `err` is not one
  // but `in` is (standard error redirected to a file): the controlling
  // terminal, where the person answering is. Null: `err`.
  std::FILE* ask = nullptr;
  // `err` is a terminal: redraw the progress bar in place, say what is
  // awaited.
  bool interactive = false;
  // The terminal's width in columns, asked at each redraw of the board of
  // several receivers (so that it follows a resize); null or 0: not known.
  int (*columns)() = nullptr;
  uint16_t ui_language = 0x0409;
  // The erase's time limit, shortened by tests; 0: the dialog's own.
  uint32_t erase_wait_limit_ms = 0;
  // Says why no receiver was found when one is present but cannot be
  // opened; empty when there is nothing to say. Linux asks udev.
  std::string (*access_diagnosis)() = nullptr;
  // What to do about a receiver present that this user may not open (the
  // rule at the seat, the group or root over ssh); null: nothing to add.
  std::string (*access_advice)() = nullptr;
  // The trace, when it is on and shares `err`: a reason starts on a line of
  // its own.
  StreamTraceSink* trace = nullptr;
  // The port of an interface path; unset: ports are not known.
  PortOfPath port_of;
  // One updater per receiver: the locks, keyed by port; null: none taken.
  UpdateLocks* locks = nullptr;
  // Keeps the machine awake while a receiver is written; null: nothing does.
  Inhibitor* inhibitor = nullptr;
  // Called after each position of the bar is shown; tests send signals
  // from here, at a known point of the write.
  std::function<void(int percent)> after_progress;
  // Called after the switch to the boot loader has been sent; tests stop
  // the update from here, between the switch and the erase.
  std::function<void()> after_switch;
  // Called once the update is confirmed, before the switch (or the write of
  // a receiver found in its boot loader) and its stop check.
  std::function<void()> before_switch;
  // Where an update --json run's summary waits for the program's last exit
  // status (a recording or an output that fails after the run changes it);
  // null: the summary is written as the run ends.
  PendingSummary* summary = nullptr;
  // Called after each step of an update is shown; tests stop an update
  // from here, in the step they name.
  std::function<void(ReceiverStep step)> after_step;
};

// Lists the receivers present on `platform`, one line each, or as JSON;
// with a port, only the receivers on it.
int RunList(HidPlatform& platform, const CliEnvironment& env, bool json = false,
            const std::string& port = "");
// Prints what a recording (--record) holds.
int RunReplayInfo(const std::string& path, const CliEnvironment& env);
// Prints a firmware file's header, or writes it as JSON.
int RunInfo(const std::string& path, const CliEnvironment& env, bool json = false);
// Updates the receiver on `platform` with the file named in `options`.
int RunUpdate(const CliOptions& options, HidPlatform& platform, const CliEnvironment& env);
