#include "platform/linux/stderr_trace_sink.h"

#include <cstdio>

namespace {
// One fwrite per line: stdio locks the stream for the call, so lines from
// the worker and the user-interface thread never interleave.
void Put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

void StderrTraceSink::Line(TraceSource, int, const std::string& text) { Put(text); }

void StderrTraceSink::Raw(const std::u16string& text) { Put(Utf16ToUtf8(text)); }
