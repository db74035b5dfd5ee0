// Diagnostic trace: developer-facing lines, never shown to the user and never
// written to a file by the program itself. Each platform installs a sink
// (debugger output on Windows, standard error on Linux); tests install a
// capturing sink so they can assert the exact lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// The source file a trace line is attributed to.
enum class TraceSource { Hid, Update, UpdateDlg };

const char* TraceSourceName(TraceSource source);

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // One formatted line from the trace facility, with its origin.
  virtual void Line(TraceSource source, int line, const std::string& text) = 0;
  // One line written straight to the debugger output as wide-character text.
  virtual void Raw(const std::u16string& text) = 0;
};

// Installs the sink that receives every line from now on; null discards them.
// Returns the previous sink. Not for use while other threads trace.
TraceSink* SetTraceSink(TraceSink* sink);

// printf-style trace line at level 0 of the general category.
void TraceAt(TraceSource source, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A line written straight to the debugger output channel.
void TraceRaw(const std::u16string& text);

#define VU_TRACE(source, ...) TraceAt((source), __LINE__, __VA_ARGS__)

// Keeps every line in memory, in order; thread-safe, for tests and for
// front ends that show the trace on request.
class CaptureTraceSink : public TraceSink {
 public:
  void Line(TraceSource source, int line, const std::string& text) override;
  void Raw(const std::u16string& text) override;

  // Every line so far, formatted lines and raw lines alike (raw lines are
  // converted to UTF-8).
  std::vector<std::string> Lines() const;
  // The lines joined, as they would appear on the debugger output.
  std::string Text() const;
  // How many lines equal `text` exactly.
  size_t Count(const std::string& text) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Writes each line to a stream as it comes (standard error on Linux). It
// knows whether the trace left a line open (some lines have no ending), so
// a front end's own message can start on a line of its own.
class StreamTraceSink : public TraceSink {
 public:
  explicit StreamTraceSink(std::FILE* stream) : stream_(stream) {}
  void Line(TraceSource source, int line, const std::string& text) override;
  // Written as UTF-8, undecorated.
  void Raw(const std::u16string& text) override;
  // Ends the line the trace left open, if any.
  void EndLine();

 private:
  void Put(const std::string& text);

  std::FILE* stream_;
  std::mutex mutex_;
  bool line_open_ = false;
};

// Installs a sink for the lifetime of a scope and restores the previous one.
class ScopedTraceSink {
 public:
  explicit ScopedTraceSink(TraceSink* sink) : previous_(SetTraceSink(sink)) {}
  ~ScopedTraceSink() { SetTraceSink(previous_); }
  ScopedTraceSink(const ScopedTraceSink&) = delete;
  ScopedTraceSink& operator=(const ScopedTraceSink&) = delete;

 private:
  TraceSink* previous_;
};

// UTF-16 to UTF-8 and back, for text shown or traced: each malformed
// sequence becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const std::string& text);
// The same for file names: false, and `out` untouched, on any malformed
// sequence (a lone surrogate; invalid, overlong or surrogate UTF-8), so a
// name converts to exactly one name or to none.
bool Utf16ToUtf8Strict(const std::u16string& text, std::string* out);
bool Utf8ToUtf16Strict(const std::string& text, std::u16string* out);
