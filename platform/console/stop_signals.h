// The signals that ask the command line to stop (Ctrl-C, and every other
// signal whose default action ends the program: SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1 and the rest), held while an object of this class lives: counted instead of ending the
// program, so that a write can stop between blocks and say where it left
// the receiver. Outside that time the system's default applies: the
// program ends at once. Several holders may live at once (updates on
// several threads): a signal reaches all of them.
#pragma once

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // How many interrupts (Ctrl-C) came.
  int Interrupts() const;
  // The first signal that asks to stop outright (any but SIGINT); 0: none.
  int Termination() const;
  // The exit status of a program ended by `signal`: 128 + its number.
  static int ExitCode(int signal);
  static int InterruptSignal();

 private:
  int interrupts_before_ = 0;
};

// A closed standard output or error (a reader such as `head` that has
// gone) must never end the program in the middle of a write: writes to it
// fail instead, and the program finishes the update and says by its exit
// status that its output was lost. A file grown past its size limit
// likewise. For the whole program, from the start.
void IgnoreClosedPipes();

// Windows: answers the console's control events for the whole program, from
// the start. While a StopSignals lives they are counted as signals are on
// Linux (Ctrl-C as SIGINT; Ctrl-Break as SIGQUIT; the console's
// close as SIGHUP, the terminal gone; logoff and shutdown as SIGTERM), so
// that the exit statuses are the same; outside that time the program ends
// at once with the status such a signal gives there.
void AnswerConsoleEvents();
