// Sends a console control event to a program at a known point of its run,
// as a person pressing Ctrl-C or Ctrl-Break on its console does.
//
//   console_event.exe c|break COUNT PROGRAM ARGUMENT...
//
// Starts PROGRAM on a console shared with this helper, its standard output
// a pipe read here; once a line shows the write a fifth done, sends the
// event COUNT times, one after the other's line. Copies the program's lines
// to its own standard output and ends with the program's exit status.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {
// This helper shares the console: the events are the program's, not its.
BOOL WINAPI Ignore(DWORD) { return TRUE; }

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
  const DWORD event = std::wcscmp(argv[1], L"break") == 0 ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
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
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      std::fwrite(line.data(), 1, line.size(), stdout);
      if (sent < count && WrittenPercent(line) >= 20) {
        if (!GenerateConsoleCtrlEvent(event, 0)) std::fprintf(stderr, "console_event: not sent (%lu)\n", GetLastError());
        ++sent;
      }
    }
  }
  std::fwrite(pending.data(), 1, pending.size(), stdout);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(process.hProcess, &status);
  std::fflush(stdout);
  return static_cast<int>(status);
}
