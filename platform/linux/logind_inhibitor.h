// The machine kept awake and up through logind, over the system bus with
// sd-bus: an inhibitor of sleep and shutdown in the "block" mode, held as
// the descriptor logind hands out and let go by closing it. The command
// line's back end (the dialog has its own, through its toolkit's D-Bus, so
// that neither program needs the other's libraries).
#pragma once

#include <string>

#include "platform/inhibitor.h"

class LogindInhibitor : public Inhibitor {
 public:
  // `who`: the program, as logind lists the inhibitor.
  explicit LogindInhibitor(std::string who);
  ~LogindInhibitor() override;

 protected:
  // Where there is no logind (a container) the write goes on all the same;
  // the trace says so.
  void Take() override;
  void Drop() override;

 private:
  const std::string who_;
  int fd_ = -1;
};
