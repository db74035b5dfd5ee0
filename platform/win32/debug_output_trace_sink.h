// The trace sink of the Windows program: every line goes to the debugger
// output channel (OutputDebugStringW), where a debugger or a viewer of that
// channel shows it.
#pragma once

#include "diag/trace.h"

class DebugOutputTraceSink : public TraceSink {
 public:
  void Line(TraceSource source, int line, const std::string& text) override;
  void Raw(const std::u16string& text) override;
};
