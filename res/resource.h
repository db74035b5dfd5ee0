// Resource identifiers of the updater: one list for every toolkit and for
// the compiled Windows resources.
#pragma once

#include <cstdint>

inline constexpr uint32_t IDD_UPDATE_DIALOG = 102;
inline constexpr uint32_t IDI_UPDATE = 152;

inline constexpr int IDC_PROGRESS = 1003;
inline constexpr int IDC_USB_UPDATE = 1007;
inline constexpr int IDC_HINT = 1008;
inline constexpr int IDC_NOTE = 1011;
inline constexpr int IDC_STATIC = -1;

// The two banks of the string table: text n is resource base + n.
inline constexpr uint32_t kChineseStringBase = 129;
inline constexpr uint32_t kEnglishStringBase = 238;
inline constexpr uint32_t kStringBankSize = 23;

// Resource languages.
inline constexpr uint16_t kLangChinesePrc = 0x0804;
inline constexpr uint16_t kLangEnglishUs = 0x0409;

// The resource ID of text `offset` in the bank of a user-interface
// language: the Chinese bank for Chinese (PRC), the English one for every
// other language.
constexpr uint32_t StringId(uint16_t language, int offset) {
  return (language == kLangChinesePrc ? kChineseStringBase : kEnglishStringBase) +
         static_cast<uint32_t>(offset);
}
