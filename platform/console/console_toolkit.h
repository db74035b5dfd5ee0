// The console toolkit: the dialog runs without a window, and a terminal shows
// what it would show. Built on the headless toolkit's window model; adds the
// terminal: a progress bar that redraws in place on a terminal and plain
// lines otherwise, message boxes as printed text, the OK/Cancel question
// asked on the terminal (or answered yes up front), and the file dialog
// answered with a path given beforehand.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "platform/headless/headless_toolkit.h"

class ConsoleToolkit : public HeadlessToolkit {
 public:
  // `out` receives what the user sees; `in` answers questions (null: every
  // question is answered no). `interactive` redraws the bar in place.
  ConsoleToolkit(std::FILE* out, std::FILE* in, bool interactive, uint16_t ui_language);

  // Whether `stream` is a terminal.
  static bool IsTerminal(std::FILE* stream);

  // The file dialog's answer; empty: the dialog is cancelled.
  void SetChosenFile(std::u16string path);
  // Answers every OK/Cancel question with OK without asking.
  void SetAssumeYes(bool yes);
  // Hears every event after the terminal has shown it (user-interface
  // thread), for a front end that acts as the user.
  void SetEventHook(Observer hook);

  // Writes a line, ending an in-place progress bar first.
  void PrintLine(const std::string& text);
  // Ends an in-place progress bar's line, so that what follows (on this or
  // another stream) starts on a line of its own.
  void EndProgressLine();

 private:
  void Render(const HeadlessEvent& event);
  void DrawProgress(int percent);
  int Ask(const MessageBoxCall& call);

  std::FILE* out_;
  std::FILE* in_;
  bool interactive_;
  std::mutex mutex_;
  std::u16string chosen_file_;
  bool assume_yes_ = false;
  Observer hook_;
  bool bar_drawn_ = false;  // an in-place bar is on the current line
  int last_percent_ = -1;
};

// A message box's text as one or more printable lines: line breaks kept,
// surrounding blanks and empty lines dropped.
std::string MessageText(const std::u16string& text);
