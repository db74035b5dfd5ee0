// Sends a console control event to a program at a known point of its run,
// as a person pressing Ctrl-C or Ctrl-Break on its console does, or as the
// system tells it that its console closes, or the user logs off, or the
// machine shuts down.
//
//   console_event.exe c|break|close|logoff|shutdown|session-logoff COUNT PROGRAM ARGUMENT...
//
// Starts PROGRAM on a console shared with this helper, its standard output
// a pipe read here; once a line shows the write a fifth done, sends the
// event COUNT times, one after the other's line. Copies the program's lines
// to its own standard output and ends with the program's exit status.
//
// Ctrl-C and Ctrl-Break go through the console (GenerateConsoleCtrlEvent).
// The others have no call that sends them: the system starts a thread in
// the program at kernel32's CtrlRoutine with the event, and ends the
// program once its handler returns or its time is up. This helper does
// the same, so the program must have ended by itself within that time. A
// console that refuses Ctrl-Break (Wine's passes on Ctrl-C alone) gets it
// the same way, and the helper says so on standard error. session-logoff is
// a logoff as a program with windows is told of it: WM_QUERYENDSESSION to
// its top-level windows, then WM_ENDSESSION, and the program ended if it
// outlives them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {
// This helper shares the console: the events are the program's, not its.
BOOL WINAPI Ignore(DWORD) { return TRUE; }

// What the system gives a program to stop after a close, a logoff or a
// shutdown before it ends it.
constexpr DWORD kSystemGraceMs = 5000;
constexpr UINT kEndedBySystem = 0xC000013A;  // STATUS_CONTROL_C_EXIT
// How long a program's end may take once its threads are being ended.
constexpr DWORD kProgramEndMs = 2000;

struct Event {
  const wchar_t* name;
  DWORD event;
  bool through_console;
  bool to_windows;  // WM_QUERYENDSESSION and WM_ENDSESSION instead
};
constexpr Event kEvents[] = {{L"c", CTRL_C_EVENT, true, false},
                             {L"break", CTRL_BREAK_EVENT, true, false},
                             {L"close", CTRL_CLOSE_EVENT, false, false},
                             {L"logoff", CTRL_LOGOFF_EVENT, false, false},
                             {L"shutdown", CTRL_SHUTDOWN_EVENT, false, false},
                             {L"session-logoff", 0, false, true}};

struct Windows {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK AddWindowOf(HWND hwnd, LPARAM arg) {
  auto* windows = reinterpret_cast<Windows*>(arg);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == windows->pid) windows->found.push_back(hwnd);
  return TRUE;
}

// A logoff as the system tells a program with windows of it: the question
// to each top-level window, then (as a user who logs off anyway) the end.
// Says how the program answered; false when it has no window to be told.
bool EndSessionOf(DWORD pid) {
  Windows windows{pid, {}};
  EnumWindows(&AddWindowOf, reinterpret_cast<LPARAM>(&windows));
  if (windows.found.empty()) {
    std::fprintf(stderr, "console_event: the program has no window to be told of the logoff\n");
    return false;
  }
  for (HWND hwnd : windows.found) {
    DWORD_PTR answer = TRUE;
    SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                        kSystemGraceMs, &answer);
    std::fprintf(stderr, "console_event: asked to end the session, the program %s\n",
                 answer != FALSE ? "let it end" : "held it off");
  }
  for (HWND hwnd : windows.found) {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL,
                        kSystemGraceMs, &ignored);
  }
  return true;
}

// The event as the system delivers it: CtrlRoutine on a new thread of the
// program (kernel32 lies at one address in every process of a session).
HANDLE StartCtrlRoutine(HANDLE process, DWORD event) {
  FARPROC routine = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
  if (routine == nullptr) return nullptr;
  LPTHREAD_START_ROUTINE start = nullptr;
  static_assert(sizeof start == sizeof routine, "function pointers of one size");
  std::memcpy(&start, &routine, sizeof start);
  return CreateRemoteThread(process, nullptr, 0, start,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(event)), 0, nullptr);
}

std::wstring Quoted(const wchar_t* argument) {
  std::wstring quoted = L"\"";
  for (const wchar_t* c = argument; *c != 0; ++c) {
    if (*c == L'"') quoted += L'\\';
    quoted += *c;
  }
  return quoted + L"\"";
}

int WrittenPercent(const std::string& line) {
  const char* key = "\"stage\":\"writing\",\"percent\":";
  const size_t at = line.find(key);
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + std::strlen(key));
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const Event* chosen = nullptr;
  for (const Event& e : kEvents) {
    if (std::wcscmp(argv[1], e.name) == 0) chosen = &e;
  }
  if (chosen == nullptr) return 2;
  const int count = _wtoi(argv[2]);
  // A console of its own, not the terminal Wine was started from: events
  // are sent on a console the system keeps.
  FreeConsole();
  if (!AllocConsole()) std::fprintf(stderr, "console_event: no console (%lu)\n", GetLastError());
  SetConsoleCtrlHandler(&Ignore, TRUE);
  std::wstring command;
  for (int i = 3; i < argc; ++i) command += (i > 3 ? L" " : L"") + Quoted(argv[i]);
  // The program's lines go on as they came.
  _setmode(_fileno(stdout), _O_BINARY);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // The program's standard error goes nowhere: under Wine the console made
  // here takes no writes.
  HANDLE nowhere = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return 2;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = null_in;
  start.hStdOutput = write_end;
  start.hStdError = nowhere;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &process)) {
    std::fprintf(stderr, "console_event: cannot start the program (%lu)\n", GetLastError());
    return 2;
  }
  CloseHandle(write_end);
  std::string pending;
  int sent = 0;
  std::thread system_end;
  bool ended_by_system = false;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      std::fwrite(line.data(), 1, line.size(), stdout);
      // A close, a logoff or a shutdown comes once.
      if (sent < count && WrittenPercent(line) >= 20 && !system_end.joinable()) {
        ++sent;
        if (chosen->through_console && GenerateConsoleCtrlEvent(chosen->event, 0)) continue;
        if (chosen->through_console) {
          std::fprintf(stderr, "console_event: the console did not send %ls (%lu): sent as the "
                       "system delivers it\n", chosen->name, GetLastError());
        }
        if (chosen->to_windows) {
          system_end = std::thread([pid = process.dwProcessId, program = process.hProcess,
                                    &ended_by_system] {
            if (!EndSessionOf(pid) || WaitForSingleObject(program, kProgramEndMs) != WAIT_OBJECT_0) {
              std::fprintf(stderr, "console_event: the program outlived the session's end; "
                           "ended as the system ends it\n");
              TerminateProcess(program, kEndedBySystem);
              ended_by_system = true;
            }
          });
          continue;
        }
        HANDLE thread = StartCtrlRoutine(process.hProcess, chosen->event);
        if (thread == nullptr) {
          std::fprintf(stderr, "console_event: %ls not sent (%lu)\n", chosen->name, GetLastError());
          continue;
        }
        if (chosen->through_console) {
          CloseHandle(thread);
          continue;
        }
        // The system's end, once the handler returns or the time is up,
        // while the program's last lines are read on here. A thread ended
        // with the program's own status was ended by the program's end.
        system_end = std::thread([thread, name = chosen->name, program = process.hProcess,
                                  &ended_by_system] {
          HANDLE both[] = {program, thread};
          const DWORD first = WaitForMultipleObjects(2, both, FALSE, kSystemGraceMs);
          DWORD thread_status = 0, status = 0;
          const bool ended = first != WAIT_TIMEOUT &&
                             WaitForSingleObject(program, kProgramEndMs) == WAIT_OBJECT_0 &&
                             GetExitCodeThread(thread, &thread_status) &&
                             GetExitCodeProcess(program, &status) && thread_status == status;
          if (!ended) {
            std::fprintf(stderr, "console_event: the program %s after %ls; ended as the system "
                         "ends it\n", first == WAIT_TIMEOUT ? "was still running" :
                         "returned from its handler", name);
            TerminateProcess(program, kEndedBySystem);
            ended_by_system = true;
          }
          CloseHandle(thread);
        });
      }
    }
  }
  std::fwrite(pending.data(), 1, pending.size(), stdout);
  if (system_end.joinable()) system_end.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(process.hProcess, &status);
  std::fflush(stdout);
  return static_cast<int>(ended_by_system ? kEndedBySystem : status);
}
