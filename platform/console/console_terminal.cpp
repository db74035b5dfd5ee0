#include "platform/console/console_terminal.h"

#ifdef _WIN32
// A console, not a character device: isatty also says yes to NUL.
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif
#if __has_include(<sys/ioctl.h>)
#include <sys/ioctl.h>
#define VU_HAVE_WINSIZE 1
#endif
#if __has_include(<poll.h>)
#include <poll.h>
#define VU_HAVE_POLL 1
#endif

#include <algorithm>
#include <cctype>

#include "diag/trace.h"
#include "res/messages.h"

namespace {
constexpr int kBarWidth = 40;
// "  [", "] 100%": the columns around the bar.
constexpr int kBarFrame = 9;
// Without a terminal the bar is a line every this many per cent.
constexpr int kPlainStep = 10;

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

std::string ProgressBar(int percent, int width) {
  const int filled = percent * width / 100;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '-') + "]";
}

int WrappedLines(int width, int columns) {
  return columns > 0 && width > columns ? (width + columns - 1) / columns : 1;
}

std::string MessageText(const std::u16string& text) {
  const std::string all = Utf16ToUtf8(text);
  std::string out;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = Trim(all.substr(start, end - start));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

ConsoleTerminal::ConsoleTerminal(std::FILE* out, std::FILE* in, bool interactive)
    : out_(out), in_(in), interactive_(interactive) {}

#ifdef _WIN32
namespace {
HANDLE HandleOf(std::FILE* stream) {
  return stream == nullptr ? INVALID_HANDLE_VALUE
                           : reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}
}  // namespace

bool ConsoleTerminal::IsTerminal(std::FILE* stream) {
  DWORD mode = 0;
  return stream != nullptr && GetConsoleMode(HandleOf(stream), &mode) != 0;
}
#else
bool ConsoleTerminal::IsTerminal(std::FILE* stream) {
  return stream != nullptr && isatty(fileno(stream)) == 1;
}
#endif

int ConsoleTerminal::Columns(std::FILE* stream) {
#ifdef _WIN32
  // The window's width, not the buffer's: the bar fits what is seen.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (stream == nullptr || !GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
#elif defined(VU_HAVE_WINSIZE)
  winsize size{};
  if (stream == nullptr || ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
#else
  (void)stream;
  return 0;
#endif
}

void ConsoleTerminal::SetColumns(int (*columns)()) {
  std::lock_guard<std::mutex> lock(mutex_);
  columns_ = columns;
}

void ConsoleTerminal::SetAssumeYes(bool yes) {
  std::lock_guard<std::mutex> lock(mutex_);
  assume_yes_ = yes;
}

void ConsoleTerminal::SetStopCheck(std::function<bool()> stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = std::move(stop);
}

void ConsoleTerminal::PrintLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bar_drawn_) {
    std::fputc('\n', out_);
    bar_drawn_ = false;
  }
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void ConsoleTerminal::EndProgressLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bar_drawn_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    bar_drawn_ = false;
  }
}

void ConsoleTerminal::DrawProgress(int percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 is the bar's rest position (at start and after a finished update),
  // not progress worth a line.
  if (percent <= 0 || percent == last_percent_) return;
  const int previous = last_percent_;
  last_percent_ = percent;
  if (interactive_) {
    const int columns = columns_ != nullptr ? columns_() : 0;
    // The last column stays free: a line that fills it wraps on some
    // terminals, and the next redraw would start on the line below.
    const int bar_width = columns > 0 ? std::min(kBarWidth, columns - 1 - kBarFrame) : kBarWidth;
    char number[16];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    std::string line = number;
    if (bar_width >= 5) {
      line = "  " + ProgressBar(percent, bar_width) + " " + line;
    } else if (columns > 1 && static_cast<int>(line.size()) > columns - 1) {
      line.resize(static_cast<size_t>(columns - 1));
    }
    std::string start = "\r";
    if (columns > 0) {
      // A terminal narrowed since the last redraw has wrapped that bar over
      // several lines: back to its first, and clear what it left.
      const int lines = bar_drawn_ ? WrappedLines(drawn_width_, columns) : 1;
      start = lines > 1 ? "\x1b[" + std::to_string(lines - 1) + "A\r\x1b[J" : "\r\x1b[K";
    }
    std::fputs((start + line).c_str(), out_);
    drawn_width_ = static_cast<int>(line.size());
    bar_drawn_ = true;
  } else if (previous < 0 || percent / kPlainStep != previous / kPlainStep) {
    std::fputs(TrFormat("progress %d%%\n", percent).c_str(), out_);
  }
  std::fflush(out_);
}

bool ConsoleTerminal::AskUpdate(const std::string& text) {
  bool assume_yes;
  std::function<bool()> stop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    assume_yes = assume_yes_;
    stop = stop_;
  }
  PrintLine(text);
  if (assume_yes) {
    PrintLine(Tr("Update? [y/N] yes (--yes)"));
    return true;
  }
  if (in_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(Tr("Update? [y/N] "), out_);
    std::fflush(out_);
  }
  char line[64] = {};
#ifdef VU_HAVE_POLL
  // A signal does not cut a read short: the answer is awaited in slices.
  pollfd answer{fileno(in_), POLLIN, 0};
  while (stop && answer.fd >= 0 && poll(&answer, 1, 100) <= 0) {
    if (stop()) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::fputs("\n", out_);
      std::fflush(out_);
      return false;
    }
  }
#elif defined(_WIN32)
  // The console's input is signalled by any of its events; a key pressed
  // goes to the line read below.
  while (stop && WaitForSingleObject(HandleOf(in_), 100) == WAIT_TIMEOUT) {
    if (stop()) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::fputs("\n", out_);
      std::fflush(out_);
      return false;
    }
  }
#endif
  if (std::fgets(line, sizeof line, in_) == nullptr) {
    // Ctrl-D: no newline was echoed; what follows starts on a line of its own.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs("\n", out_);
    std::fflush(out_);
    return false;
  }
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(Trim(line).c_str()[0])));
  return c == 'y';
}
