// The command line's console on Windows: text the user reads goes to a
// console as UTF-16 (WriteConsoleW), so that every character shows whatever
// the console's code page; into a pipe or a file it stays the program's
// UTF-8. (The console's control events are answered in
// platform/console/stop_signals_win32.cpp.)
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

// A stream whose UTF-8 text reaches the console `target` is as UTF-16;
// where `target` is no console, the stream is `target` itself. On a console
// the output also takes the terminal sequences the progress bar redraws
// with.
class Win32ConsoleOutput {
 public:
  explicit Win32ConsoleOutput(std::FILE* target);
  // Flushes the stream and waits until the console has shown it all;
  // `target` stays open.
  ~Win32ConsoleOutput();
  Win32ConsoleOutput(const Win32ConsoleOutput&) = delete;
  Win32ConsoleOutput& operator=(const Win32ConsoleOutput&) = delete;

  // The console of the process (CONOUT$), whatever the standard streams
  // are; null when there is none.
  static std::unique_ptr<Win32ConsoleOutput> OpenConsole();

  std::FILE* Stream() const { return stream_; }

 private:
  std::FILE* stream_;
  std::FILE* owned_ = nullptr;  // CONOUT$, when opened here
  std::thread shower_;
};

// The user's interface language, by which the dialog chooses its texts.
uint16_t Win32UserUiLanguage();

