// The dialog's inhibitor of sleep and shutdown: logind's, through Qt's
// D-Bus module, so that the desktop program needs no library the command
// line does not, nor the command line Qt.
#pragma once

#include <memory>
#include <string>

#include "platform/inhibitor.h"

class QDBusUnixFileDescriptor;

class QtLogindInhibitor : public Inhibitor {
 public:
  // `who`: the program, as logind lists the inhibitor.
  explicit QtLogindInhibitor(std::string who);
  ~QtLogindInhibitor() override;

 protected:
  // Where there is no logind the write goes on all the same; the trace
  // says so.
  void Take() override;
  void Drop() override;

 private:
  const std::string who_;
  std::unique_ptr<QDBusUnixFileDescriptor> held_;
};
