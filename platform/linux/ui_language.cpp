/*
 * Picks the environment variable that decides the language, cuts its value down to language and
 * territory, and maps that to an identifier; names not starting with "zh" end as US English.
 */
#include "platform/linux/ui_language.h"

#include <cstdlib>
#include <string>

namespace {
constexpr uint16_t kEnglishUs = 0x0409;

// An empty variable counts as unset, so LC_ALL="" lets LC_MESSAGES decide.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

uint16_t UiLanguageFromLocaleName(std::string_view name) {
  // Language and territory only: "zh_CN.UTF-8@pinyin" -> "zh_CN".
  const size_t cut = name.find_first_of(".@:");
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  if (name.size() < 2 || name.substr(0, 2) != "zh") return kEnglishUs;
  // Skips the separator unchecked: "zh-TW" gives "TW" just as "zh_TW" does.
  std::string_view territory = name.size() > 3 ? name.substr(3) : std::string_view{};
  if (territory == "TW") return 0x0404;
  if (territory == "HK") return 0x0C04;
  if (territory == "SG") return 0x1004;
  if (territory == "MO") return 0x1404;
  // "zh" alone and "zh_CN" are simplified Chinese.
  return 0x0804;
}

uint16_t UserUiLanguageFromEnvironment() {
  const char* messages = NonEmptyEnv("LC_ALL");
  if (messages == nullptr) messages = NonEmptyEnv("LC_MESSAGES");
  if (messages == nullptr) messages = NonEmptyEnv("LANG");
  // LANGUAGE is a priority list, honoured unless the locale is "C".
  const char* language = NonEmptyEnv("LANGUAGE");
  // With LANG=C and LANGUAGE=zh_TW the result is 0x0409.
  if (language != nullptr && !(messages != nullptr && std::string_view(messages) == "C")) {
    std::string_view first(language);
    // Without a colon, find gives npos and substr keeps the whole value.
    return UiLanguageFromLocaleName(first.substr(0, first.find(':')));
  }
  return messages != nullptr ? UiLanguageFromLocaleName(messages) : kEnglishUs;
}
