// The command line's program as a whole, once for every system: the
// arguments read, the command run, the summary and the exit status. What
// differs between systems (the streams the user reads, the real receivers'
// back end, the locks, the ports, the terminal for the question) comes in a
// CliSystem from each system's main.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "platform/inhibitor.h"
#include "platform/port_filter.h"
#include "platform/update_lock.h"

struct CliSystem {
  // What the user reads, in the system's way of showing text; JSON goes to
  // `json` (standard output, UTF-8 where it is not a terminal).
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::FILE* json = stdout;
  uint16_t ui_language = 0x0409;
  // Whether a stream is a terminal (a console), and the width of the one
  // standard error is.
  bool (*is_terminal)(std::FILE* stream) = nullptr;
  int (*columns)() = nullptr;
  // The terminal where the person answering is, for the question when
  // standard error goes elsewhere; null when there is none. Called only
  // then.
  std::function<std::FILE*()> question_terminal;
  // The real receivers: their back end, their ports, their locks (with
  // --no-shared-lock as asked), and what to say when one cannot be opened.
  std::function<std::unique_ptr<HidPlatform>()> real_platform;
  PortOfPath real_port_of;
  std::function<std::unique_ptr<UpdateLocks>(bool no_shared_lock)> real_locks;
  std::string (*access_diagnosis)() = nullptr;
  std::string (*access_advice)() = nullptr;
  // What --help adds about this system; empty: nothing.
  std::string help_notes;
  // The recording's name for the real back end ("hidraw", "win32").
  const char* backend = "";
  Inhibitor* inhibitor = nullptr;
};

// Runs the command line `args` (after the program's name); returns the
// exit status.
int RunCommandLine(const std::vector<std::string>& args, const CliSystem& system);
