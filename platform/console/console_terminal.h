// What the command line shows on a terminal: a progress bar that redraws in
// place on a terminal and plain lines otherwise, messages as printed text,
// and the yes/no question asked on the terminal (or answered up front).
// Thread-safe: an update's progress may come from another thread.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

class ConsoleTerminal {
 public:
  // `out` receives what the user sees; `in` answers questions (null: every
  // question is answered no). `interactive` redraws the bar in place.
  ConsoleTerminal(std::FILE* out, std::FILE* in, bool interactive);

  // Whether `stream` is a terminal.
  static bool IsTerminal(std::FILE* stream);
  // The width of the terminal `stream` is, in columns, as it is now (it
  // follows a resize); 0 when it is not a terminal or cannot tell.
  static int Columns(std::FILE* stream);

  // Where the bar asks the terminal's width at each redraw, so that it fits
  // and follows a resize; null (or 0 from it): not known, the full bar.
  void SetColumns(int (*columns)());
  // Answers every question yes without asking.
  void SetAssumeYes(bool yes);
  // Asked while a question waits for its answer: true gives up waiting
  // (the question is then answered no), so that a stop is not held up by
  // a person who has walked away.
  void SetStopCheck(std::function<bool()> stop);

  // Writes a line, ending an in-place progress bar first.
  void PrintLine(const std::string& text);
  // Ends an in-place progress bar's line, so that what follows (on this or
  // another stream) starts on a line of its own.
  void EndProgressLine();
  // Shows the bar at `percent`; 0 is its rest position, not progress.
  void DrawProgress(int percent);
  // Prints `text` (a message's lines) and asks "Update? [y/N]": true for yes.
  bool AskUpdate(const std::string& text);

 private:
  std::FILE* out_;
  std::FILE* in_;
  bool interactive_;
  std::mutex mutex_;
  bool assume_yes_ = false;
  bool bar_drawn_ = false;  // an in-place bar is on the current line
  int last_percent_ = -1;
  int (*columns_)() = nullptr;
  std::function<bool()> stop_;
  int drawn_width_ = 0;  // the columns of the bar on the current line
};

// "[#####-----]": a bar `width` columns inside its brackets, filled to
// `percent`.
std::string ProgressBar(int percent, int width);
// The lines a line of `width` columns takes on a terminal `columns` wide
// (0: not known) once the terminal has rewrapped it.
int WrappedLines(int width, int columns);

// A message box's text as one or more printable lines: line breaks kept,
// surrounding blanks and empty lines dropped.
std::string MessageText(const std::u16string& text);
