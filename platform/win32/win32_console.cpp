/*
 * Puts a pipe and a thread between a C stream and the console: UTF-8 bytes written to the stream
 * are read by the thread, cut at whole characters, converted to UTF-16 and written to the console.
 * Where the target is no console, or the pipe or its stream cannot be made, callers write to the
 * target directly and no thread starts. On destruction the stream must be closed before the join,
 * since only the closed write end makes the thread's read return 0.
 */
#include "platform/win32/win32_console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace {
void* ConsoleOf(std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  // This call fails for a file, a pipe or NUL, which tells a console from them.
  DWORD mode = 0;
  if (handle == -1 || !GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode)) return nullptr;
  return reinterpret_cast<HANDLE>(handle);
}

// The length of `bytes`' prefix that ends on a whole UTF-8 character; what
// follows waits for the next piece.
size_t WholeCharacters(const std::string& bytes) {
  const size_t size = bytes.size();
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation: look further back
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // With 41 E4 BD, E4 is found at back = 2 but begins a 3-byte character, so 1 is returned and
    // two bytes wait for the third.
    return length > back ? size - back : size;
  }
  // Three continuation bytes at the end complete a 4-byte character or are malformed; neither
  // gains by waiting.
  return size;
}

void Show(HANDLE console, const std::string& text) {
  if (text.empty()) return;
  const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
  if (count <= 0) return;
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
  DWORD written = 0;
  WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}
}  // namespace

Win32ConsoleOutput::Win32ConsoleOutput(std::FILE* target) : stream_(target) {
  void* console = ConsoleOf(target);
  if (console == nullptr) return;
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) {
    SetConsoleMode(console, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  // The C library's streams take bytes; a pipe hands them to a thread that
  // shows them as they come.
  int ends[2];
  // Not inherited: a child process holding the write end would keep the thread's read from ending.
  if (_pipe(ends, 4096, _O_BINARY | _O_NOINHERIT) != 0) return;
  std::FILE* stream = _fdopen(ends[1], "wb");
  if (stream == nullptr) {
    _close(ends[0]);
    _close(ends[1]);
    return;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  // Text already buffered in the target goes out first, ahead of what the thread will write.
  std::fflush(target);
  stream_ = stream;
  const int from = ends[0];
  shower_ = std::thread([from, console] {
    std::string pending;
    char buffer[4096];
    int got;
    while ((got = _read(from, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<size_t>(got));
      const size_t whole = WholeCharacters(pending);
      Show(console, pending.substr(0, whole));
      pending.erase(0, whole);
    }
    // An unfinished character at the end shows as the replacement mark.
    Show(console, pending);
    _close(from);
  });
}

Win32ConsoleOutput::~Win32ConsoleOutput() {
  if (shower_.joinable()) {
    std::fclose(stream_);
    shower_.join();
  }
  // Closed after the join, as the thread writes to this console until it ends.
  if (owned_ != nullptr) std::fclose(owned_);
}

std::unique_ptr<Win32ConsoleOutput> Win32ConsoleOutput::OpenConsole() {
  std::FILE* console = _wfopen(L"CONOUT$", L"w");
  if (console == nullptr) return nullptr;
  auto output = std::make_unique<Win32ConsoleOutput>(console);
  output->owned_ = console;
  return output;
}

uint16_t Win32UserUiLanguage() { return GetUserDefaultUILanguage(); }
