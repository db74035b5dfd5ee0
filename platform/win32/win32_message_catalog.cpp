#include "platform/win32/win32_message_catalog.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include "res/messages.h"

extern const unsigned char kChineseCatalog[];
extern const std::size_t kChineseCatalogSize;

namespace {
// The catalogue's originals and translations, read once from its .mo form
// (a count, then two tables of length and offset pairs).
std::map<std::string, std::string>* g_translations = nullptr;

uint32_t Word(std::size_t at) {
  if (at + 4 > kChineseCatalogSize) return 0;
  uint32_t value;
  std::memcpy(&value, kChineseCatalog + at, 4);
  return value;  // written by msgfmt in the build machine's order: little-endian
}

bool Read(std::map<std::string, std::string>* out) {
  if (Word(0) != 0x950412DEu) return false;
  const uint32_t count = Word(8), originals = Word(12), translations = Word(16);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t olen = Word(originals + 8 * i), ooff = Word(originals + 8 * i + 4);
    const uint32_t tlen = Word(translations + 8 * i), toff = Word(translations + 8 * i + 4);
    if (std::size_t(ooff) + olen > kChineseCatalogSize ||
        std::size_t(toff) + tlen > kChineseCatalogSize) {
      return false;
    }
    const char* base = reinterpret_cast<const char*>(kChineseCatalog);
    if (olen == 0) continue;  // the header
    (*out)[std::string(base + ooff, olen)] = std::string(base + toff, tlen);
  }
  return true;
}

const char* FromCatalog(const char* english) {
  const auto it = g_translations->find(english);
  return it == g_translations->end() || it->second.empty() ? english : it->second.c_str();
}
}  // namespace

void UseBuiltInCatalog(uint16_t ui_language) {
  if (ui_language != 0x0804) return;
  static std::map<std::string, std::string> translations;
  if (!Read(&translations)) return;
  g_translations = &translations;
  SetMessageTranslator(&FromCatalog);
}
