// The signals that ask a desktop program to end (SIGTERM, what a logout or
// a shutdown sends; SIGINT; SIGHUP), answered in the GUI loop rather than
// by the system's default, which would end the program mid-write without
// a word. A handler may do next to nothing: it writes the signal's number
// to a socket pair whose other end the loop watches, and the dialog shown
// hears it as the system's request to end (DialogHandler::OnEndRequest):
// before the write it ends as on a close; during the write it stops after
// the block under way and stays to say where the receiver waits.
#pragma once

#include <memory>

class QSocketNotifier;
class QtToolkit;

class QtEndSignals {
 public:
  // From now until this goes (GUI thread, the application made).
  explicit QtEndSignals(QtToolkit& toolkit);
  ~QtEndSignals();
  QtEndSignals(const QtEndSignals&) = delete;
  QtEndSignals& operator=(const QtEndSignals&) = delete;

 private:
  void Answer();

  QtToolkit& toolkit_;
  std::unique_ptr<QSocketNotifier> notifier_;
};
