// The updater's resources as plain data: the string table, dialog template
// 102, icon 152, the version block and the manifest. Every toolkit reads
// them from here; the Windows build compiles the same data into its .rc
// resources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "res/resource.h"

// --- string table -------------------------------------------------------------
// The string with that resource number, or null for an empty slot or a
// number outside the table.
const std::u16string* FindStringResource(uint32_t id);
// Every non-empty entry, by resource number.
const std::vector<std::pair<uint32_t, std::u16string>>& StringTable();
inline constexpr uint16_t kStringTableLanguage = kLangChinesePrc;

// --- dialog template ------------------------------------------------------------
// Window styles as the platform numbers them.
inline constexpr uint32_t kWsPopup = 0x80000000u;
inline constexpr uint32_t kWsChild = 0x40000000u;
inline constexpr uint32_t kWsVisible = 0x10000000u;
inline constexpr uint32_t kWsDisabled = 0x08000000u;
inline constexpr uint32_t kWsCaption = 0x00C00000u;
inline constexpr uint32_t kWsBorder = 0x00800000u;
inline constexpr uint32_t kWsSysMenu = 0x00080000u;
inline constexpr uint32_t kWsGroup = 0x00020000u;
inline constexpr uint32_t kWsTabStop = 0x00010000u;
inline constexpr uint32_t kDsSetFont = 0x00000040u;
inline constexpr uint32_t kDsModalFrame = 0x00000080u;
inline constexpr uint32_t kWsExAppWindow = 0x00040000u;
inline constexpr uint32_t kBsPushButton = 0x00000000u;
inline constexpr uint32_t kSsLeft = 0x00000000u;
inline constexpr uint32_t kSsCenter = 0x00000001u;
inline constexpr uint8_t kDefaultCharset = 1;

struct DialogFont {
  uint16_t point_size = 0;
  uint16_t weight = 0;
  bool italic = false;
  uint8_t charset = 0;
  std::u16string face;
};

struct DialogControlTemplate {
  int id = 0;
  std::u16string window_class;  // "button", "static", "msctls_progress32"
  std::u16string text;
  int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  uint32_t style = 0;
  uint32_t ex_style = 0;
};

struct DialogTemplate {
  uint32_t id = 0;
  uint16_t language = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  uint32_t style = 0;
  uint32_t ex_style = 0;
  std::u16string caption;
  DialogFont font;
  std::vector<DialogControlTemplate> controls;  // template (and tab) order

  const DialogControlTemplate* FindControl(int control_id) const;
};

const DialogTemplate& UpdateDialogTemplate();

// --- icon --------------------------------------------------------------------
// One image, rows from the top, each pixel 0xAARRGGBB (straight alpha).
struct IconImage {
  uint32_t id = 0;
  uint16_t language = 0;
  int width = 0;
  int height = 0;
  int bits_per_pixel = 0;
  std::vector<uint32_t> pixels;

  uint32_t Pixel(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

const IconImage& UpdateIcon();
// The icon with that number, or null.
const IconImage* FindIconResource(uint32_t id);

// --- version block and manifest ---------------------------------------------------
inline constexpr uint32_t kVftApp = 1;             // file type: application
inline constexpr uint32_t kVosNtWindows32 = 0x00040004;  // 32-bit Windows

struct VersionInfo {
  uint16_t language = 0;
  uint16_t code_page = 0;             // of the resource text
  uint16_t file_version[4] = {};
  uint16_t product_version[4] = {};
  uint32_t file_type = 0;
  uint32_t file_os = 0;
  std::vector<std::pair<std::u16string, std::u16string>> strings;  // in order
  uint16_t translation_language = 0;
  uint16_t translation_code_page = 0;

  // The value of a string entry, or null.
  const std::u16string* FindString(std::u16string_view key) const;
};

const VersionInfo& UpdateVersionInfo();

inline constexpr uint16_t kManifestLanguage = kLangEnglishUs;
std::string_view UpdateManifest();
