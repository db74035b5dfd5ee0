/*
 * Sends trace text to one process-wide sink and converts text between UTF-16 and UTF-8. TraceAt
 * formats its message and TraceRaw passes its text on as it is; both load the sink pointer once
 * and do nothing while it is null. The capture sink keeps each text in memory and the stream sink
 * writes it out, each under its own mutex, with UTF-16 turned into UTF-8 first. The converters
 * share one loop: decode a code point, which advances the index, then encode it.
 */
#include "diag/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <optional>

namespace {
std::atomic<TraceSink*> g_sink{nullptr};
}

const char* TraceSourceName(TraceSource source) {
  switch (source) {
    case TraceSource::Hid: return "hid";
    case TraceSource::Update: return "update";
    case TraceSource::UpdateDlg: return "updatedlg";
  }
  return "?";
}

// Returns the previous sink so that a caller can put it back. The exchange doesn't wait for a
// trace call that has already loaded the old pointer, so the old sink must outlive such calls.
TraceSink* SetTraceSink(TraceSink* sink) { return g_sink.exchange(sink); }

void TraceAt(TraceSource source, int line, const char* format, ...) {
  TraceSink* sink = g_sink.load();
  if (sink == nullptr) return;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass over a long message needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  if (n < 0) {
    // When formatting fails, the unexpanded format still reaches the sink.
    text = format;
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // n leaves out the terminator: a message of 600 characters needs 601 bytes here and is cut
    // back to 600 below. One of exactly 512 also comes this way, since small has no room for its
    // terminator.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  sink->Line(source, line, text);
}

void TraceRaw(const std::u16string& text) {
  if (TraceSink* sink = g_sink.load()) sink->Raw(text);
}

void CaptureTraceSink::Line(TraceSource, int, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(text);
}

void CaptureTraceSink::Raw(const std::u16string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(Utf16ToUtf8(text));
}

std::vector<std::string> CaptureTraceSink::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string CaptureTraceSink::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  // Entries are joined without a separator, so line breaks are only those the texts carry.
  for (const auto& l : lines_) all += l;
  return all;
}

size_t CaptureTraceSink::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Counts entries equal to the whole text, not those that merely contain it.
  for (const auto& l : lines_) n += (l == text);
  return n;
}

void CaptureTraceSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

void StreamTraceSink::Put(const std::string& text) {
  // Besides saving a write, this keeps back() below from being called on an empty string.
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
  line_open_ = text.back() != '\n';
}

void StreamTraceSink::Line(TraceSource, int, const std::string& text) { Put(text); }

void StreamTraceSink::Raw(const std::u16string& text) { Put(Utf16ToUtf8(text)); }

// Ends a line that the last text left open; a second call in a row writes nothing.
void StreamTraceSink::EndLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!line_open_) return;
  std::fputc('\n', stream_);
  std::fflush(stream_);
  line_open_ = false;
}

namespace {

// One code point from UTF-16 at `i`, advancing `i`; nullopt for a lone
// surrogate (one unit consumed).
std::optional<uint32_t> DecodeUtf16(const std::u16string& text, size_t& i) {
  const uint32_t c = text[i++];
  if (c < 0xD800 || c >= 0xE000) return c;
  // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 + 0xF400 +
  // 0x200 = U+1F600.
  if (c < 0xDC00 && i < text.size() && text[i] >= 0xDC00 && text[i] < 0xE000) {
    return 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00u);
  }
  return std::nullopt;
}

// One code point from UTF-8 at `i`, advancing `i`. Only the shortest form of
// a scalar value is accepted: an overlong form (C0 AF for '/'), an encoded
// surrogate, a value past U+10FFFF, a stray or missing continuation byte is
// malformed (nullopt, one byte consumed), so no byte string decodes to the
// name of another file.
std::optional<uint32_t> DecodeUtf8(const std::string& text, size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t extra;
  uint32_t c;
  uint32_t min;
  if (b < 0x80) {
    ++i;
    return b;
  } else if (b >= 0xC2 && b <= 0xDF) {
    extra = 1, c = b & 0x1Fu, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, c = b & 0x0Fu, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3, c = b & 0x07u, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  // The caller keeps i below the size, so the subtraction can't wrap. E2 82 at the end of the text
  // leaves 2 bytes where 3 are needed.
  if (text.size() - i <= extra) {
    ++i;
    return std::nullopt;
  }
  for (size_t k = 1; k <= extra; ++k) {
    const auto cb = static_cast<unsigned char>(text[i + k]);
    if ((cb & 0xC0) != 0x80) {
      // Skipping just the lead byte lets the next one be decoded afresh: E2 41 yields one
      // malformed result, then 'A'.
      ++i;
      return std::nullopt;
    }
    c = (c << 6) | (cb & 0x3Fu);
  }
  // E0 80 AF passes the checks above but gives 0x2F, below the 0x800 that three bytes must reach.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
    ++i;
    return std::nullopt;
  }
  i += extra + 1;
  return c;
}

void EncodeUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void EncodeUtf16(uint32_t c, std::u16string& out) {
  // U+1F600 becomes 0xF600 after the subtraction; its top ten bits give D83D and its low ten DE00.
  if (c >= 0x10000) {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
}

// Stands in for each malformed unit or byte in the two converters that can't fail.
constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) EncodeUtf8(DecodeUtf16(text, i).value_or(kReplacement), out);
  return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) EncodeUtf16(DecodeUtf8(text, i).value_or(kReplacement), out);
  return out;
}

// Stops at the first lone surrogate and leaves *out untouched, as the result is moved there only
// after the whole text has decoded.
bool Utf16ToUtf8Strict(const std::u16string& text, std::string* out) {
  std::string result;
  for (size_t i = 0; i < text.size();) {
    const std::optional<uint32_t> c = DecodeUtf16(text, i);
    if (!c) return false;
    EncodeUtf8(*c, result);
  }
  *out = std::move(result);
  return true;
}

bool Utf8ToUtf16Strict(const std::string& text, std::u16string* out) {
  std::u16string result;
  for (size_t i = 0; i < text.size();) {
    const std::optional<uint32_t> c = DecodeUtf8(text, i);
    if (!c) return false;
    EncodeUtf16(*c, result);
  }
  *out = std::move(result);
  return true;
}
