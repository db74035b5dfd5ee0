// File-name conversion: whatever converts strictly converts back to the very
// same bytes, and the lenient conversion never makes a malformed sequence
// into a character that changes a path ('/', NUL).
#include <cstddef>
#include <cstdint>
#include <string>

#include "diag/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string wide;
  if (Utf8ToUtf16Strict(bytes, &wide)) {
    std::string back;
    if (!Utf16ToUtf8Strict(wide, &back) || back != bytes) __builtin_trap();
    if (Utf8ToUtf16(bytes) != wide) __builtin_trap();
  } else {
    size_t slashes = 0, nuls = 0;
    for (char c : bytes) slashes += c == '/', nuls += c == '\0';
    const std::u16string lenient = Utf8ToUtf16(bytes);
    size_t wide_slashes = 0, wide_nuls = 0;
    for (char16_t c : lenient) wide_slashes += c == u'/', wide_nuls += c == u'\0';
    if (wide_slashes != slashes || wide_nuls != nuls) __builtin_trap();
  }
  // The same bytes as UTF-16 units.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i + 1 < size; i += 2) {
    units[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  std::string narrow;
  if (Utf16ToUtf8Strict(units, &narrow)) {
    std::u16string again;
    if (!Utf8ToUtf16Strict(narrow, &again) || again != units) __builtin_trap();
  }
  return 0;
}
