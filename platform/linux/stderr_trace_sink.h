// Trace lines on standard error, the nearest thing a Linux process has to a
// debugger output channel. Each line is written as it is, in one piece.
#pragma once

#include <cstdio>

#include "diag/trace.h"

class StderrTraceSink : public StreamTraceSink {
 public:
  StderrTraceSink() : StreamTraceSink(stderr) {}
};
