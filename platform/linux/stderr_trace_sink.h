// Trace lines on standard error, the nearest thing a Linux process has to a
// debugger output channel. Each line is written as it is, in one piece.
#pragma once

#include "diag/trace.h"

class StderrTraceSink : public TraceSink {
 public:
  void Line(TraceSource source, int line, const std::string& text) override;
  // Wide-character lines are written as UTF-8, undecorated.
  void Raw(const std::u16string& text) override;
};
