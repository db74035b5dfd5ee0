/*
 * Turns an English message into the user's text: TrFormat passes the format through Tr, which asks
 * the process-wide translator and falls back to the English on null, and FormatArgs then fills it
 * in.
 */
#include "res/messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {
std::atomic<MessageTranslator> g_translator{nullptr};
}  // namespace

void SetMessageTranslator(MessageTranslator translator) { g_translator = translator; }

const char* Tr(const char* english) {
  const MessageTranslator translator = g_translator.load();
  if (translator == nullptr) return english;
  const char* translated = translator(english);
  return translated != nullptr ? translated : english;
}

std::string FormatArgs(const char* format, va_list args) {
  va_list again;
  // The measuring call below uses up args, so the second call needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string text;
  // Zero means empty text, a negative count a formatting error; both return an empty string.
  if (n > 0) {
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

std::string TrFormat(const char* english, ...) {
  va_list args;
  va_start(args, english);
  std::string text = FormatArgs(Tr(english), args);
  va_end(args);
  return text;
}
