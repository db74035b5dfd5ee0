// The user's interface language on Linux, as the language identifier the
// dialog's texts are chosen by.
#pragma once

#include <cstdint>
#include <string_view>

// "zh_CN.UTF-8" gives 0x0804, "zh_TW" 0x0404, "zh_HK" 0x0C04, "zh_SG" 0x1004;
// any other name (English, "C", "POSIX", empty) gives 0x0409.
uint16_t UiLanguageFromLocaleName(std::string_view name);

// From the environment as gettext reads it: the first entry of LANGUAGE,
// else LC_ALL, else LC_MESSAGES, else LANG. Asked anew on every call.
uint16_t UserUiLanguageFromEnvironment();
