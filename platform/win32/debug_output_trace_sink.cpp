/*
 * Sends trace lines and raw text alike through Put to the debugger channel.
 */
#include "platform/win32/debug_output_trace_sink.h"

#include "platform/win32/windows_api.h"

#include <string>

namespace {
void Put(const std::u16string& text) {
  // On Windows wchar_t holds one UTF-16 unit, so units are copied unchanged.
  const std::wstring wide(text.begin(), text.end());
  OutputDebugStringW(wide.c_str());
}
}  // namespace

void DebugOutputTraceSink::Line(TraceSource, int, const std::string& text) {
  Put(Utf8ToUtf16(text));
}

void DebugOutputTraceSink::Raw(const std::u16string& text) { Put(text); }
