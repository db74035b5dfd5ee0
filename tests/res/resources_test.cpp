// The resources every toolkit reads: the string table's banks, the dialog
// template, the icon, the version block and the manifest. The compiled
// program's copy of them is compared with these in tests/windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "res/resources.h"
#include "ui/lang.h"

namespace {

// The words are the translators' (seen in both languages in the toolkits'
// screenshots); here, what makes the table usable by every toolkit: two
// banks of one layout, each text in its own language, and nothing else.

// Text n of a bank, or null.
const std::u16string* Text(uint32_t base, int offset) {
  // A bank is a run of ids from its base, and a text has the same offset in each bank. An offset
  // without a text gives null, so callers check before they dereference.
  return FindStringResource(base + static_cast<uint32_t>(offset));
}

bool HasChinese(const std::u16string& text) {
  // One character from U+4E00 to U+9FFF, the common Chinese ideographs, is enough. Chinese
  // punctuation and full-width forms lie outside the range and do not count.
  return std::any_of(text.begin(), text.end(), [](char16_t c) { return c >= 0x4E00 && c <= 0x9FFF; });
}

// The printf conversions of a text, in order ("%u", "%%" ...).
std::u16string Conversions(const std::u16string& text) {
  std::u16string out;
  // Takes each '%' with the one character after it and goes on two further, so the second half of
  // "%%" does not start a conversion: "%%5%u" gives "%%%u". A '%' at the very end is left out. Of
  // a conversion with a width, such as "%02u", just "%0" is kept.
  for (size_t i = text.find(u'%'); i != std::u16string::npos && i + 1 < text.size();
       i = text.find(u'%', i + 2)) {
    out += text.substr(i, 2);
  }
  return out;
}

TEST(StringTable, EveryTextTheProgramShowsIsInBothBanks) {
  const struct {
    const char* name;
    // The list is written by hand, so a new text constant is covered by this test once it is added
    // here.
    int offset;
  } named[] = {
      {"kTextFileType", kTextFileType},       {"kTextUpgraded", kTextUpgraded},
      {"kTextNewFirmware", kTextNewFirmware}, {"kTextTitle", kTextTitle},
      {"kTextUsbUpdate", kTextUsbUpdate},     {"kTextHint", kTextHint},
      {"kTextCurrentIs", kTextCurrentIs},     {"kTextVersionUnknown", kTextVersionUnknown},
      {"kTextInBootLoader", kTextInBootLoader}, {"kTextStoppedReplug", kTextStoppedReplug},
      {"kTextStoppedRetry", kTextStoppedRetry}, {"kTextClosesAfterUpdate", kTextClosesAfterUpdate},
      {"kTextNoAccess", kTextNoAccess},       {"kTextBusy", kTextBusy},
      {"kTextWriting", kTextWriting},         {"kTextStopQuestion", kTextStopQuestion},
      {"kTextBackInBootLoader", kTextBackInBootLoader},
      {"kTextIgnoredRestart", kTextIgnoredRestart},
      {"kTextOtherWaits", kTextOtherWaits},     {"kTextNoLock", kTextNoLock},
  };
  for (const auto& n : named) {
    SCOPED_TRACE(n.name);
    // Checked before the cast below, which would turn a negative offset into a huge unsigned one.
    ASSERT_GE(n.offset, 0);
    ASSERT_LT(static_cast<uint32_t>(n.offset), kStringBankSize);
    for (uint32_t base : {kChineseStringBase, kEnglishStringBase}) {
      const std::u16string* text = Text(base, n.offset);
      ASSERT_NE(text, nullptr) << "bank " << base;
      EXPECT_FALSE(text->empty()) << "bank " << base;
    }
  }
}

TEST(StringTable, BothBanksShareOneLayoutEachInItsLanguage) {
  EXPECT_EQ(kStringTableLanguage, kLangChinesePrc);
  ASSERT_LE(kChineseStringBase + kStringBankSize, kEnglishStringBase) << "the banks overlap";
  // Walks all slots of the banks, not just the named ones, so a text without a constant is held to
  // the same rules.
  for (int offset = 0; offset < static_cast<int>(kStringBankSize); ++offset) {
    SCOPED_TRACE(offset);
    const std::u16string* zh = Text(kChineseStringBase, offset);
    const std::u16string* en = Text(kEnglishStringBase, offset);
    // A slot is filled in both banks or empty in both; empty ones are skipped below.
    ASSERT_EQ(zh != nullptr, en != nullptr) << "a text in one bank only";
    if (zh == nullptr) continue;
    // A format's arguments are the same whichever bank it is read from.
    EXPECT_EQ(Conversions(*zh), Conversions(*en));
    // Line breaks as the Windows controls draw them: "\r\n", never alone.
    for (const std::u16string* text : {zh, en}) {
      for (size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] == u'\r') {
          // On a '\r' that ends the text, substr returns that one character, so the comparison
          // fails without reading past the end.
          EXPECT_EQ(text->substr(i, 2), u"\r\n") << i;
        }
        if ((*text)[i] == u'\n') {
          // The test for i > 0 comes first, since i - 1 would wrap round at the first character.
          EXPECT_TRUE(i > 0 && (*text)[i - 1] == u'\r') << i;
        }
      }
    }
    // The title is the product's name in both; every other text is its bank's language.
    if (offset == kTextTitle) {
      EXPECT_EQ(*zh, *en);
    } else {
      EXPECT_TRUE(HasChinese(*zh)) << "the Chinese bank holds an untranslated text";
      EXPECT_FALSE(HasChinese(*en)) << "the English bank holds a Chinese text";
    }
  }
}

TEST(StringTable, HoldsNothingOutsideItsBanks) {
  // The upper ends are exclusive: a bank of size n holds the ids from base to base + n - 1.
  const auto in_bank = [](uint32_t id) {
    return (id >= kChineseStringBase && id < kChineseStringBase + kStringBankSize) ||
           (id >= kEnglishStringBase && id < kEnglishStringBase + kStringBankSize);
  };
  std::set<uint32_t> ids;
  for (const auto& [id, text] : StringTable()) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(in_bank(id));
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(ids.insert(id).second) << "twice in the table";
    // Compares addresses, not words: the lookup must lead to this very entry. With an id entered
    // twice, one of the two entries could not be reached.
    EXPECT_EQ(FindStringResource(id), &text);
  }
  // Below, between and above the banks, and the banks' empty slots.
  for (uint32_t id = 0; id < kEnglishStringBase + 2 * kStringBankSize; ++id) {
    if (ids.count(id) == 0) {
      EXPECT_EQ(FindStringResource(id), nullptr) << id;
    }
  }
}

TEST(StringTable, InstructionsAreThreeLines) {
  for (uint32_t base : {kChineseStringBase, kEnglishStringBase}) {
    SCOPED_TRACE(base);
    const std::u16string& text = *Text(base, kTextHint);
    // The text must be its first line, a blank line and a line starting with "2.". The first break
    // is followed at once by another, four characters together, so the last line begins at first +
    // 4, and no break may come after that.
    const size_t first = text.find(u"\r\n");
    ASSERT_NE(first, std::u16string::npos);
    EXPECT_EQ(text.substr(first, 4), u"\r\n\r\n");
    EXPECT_EQ(text.find(u"\r\n", first + 4), std::u16string::npos);
    EXPECT_EQ(text.substr(first + 4, 2), u"2.");
  }
}

TEST(DialogTemplate, MatchesTemplate102) {
  const DialogTemplate& d = UpdateDialogTemplate();
  EXPECT_EQ(d.id, 102u);
  EXPECT_EQ(d.language, 0x0804);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.cx, 246);
  EXPECT_EQ(d.cy, 140);
  EXPECT_EQ(d.style, 0x80C800C0u);
  EXPECT_EQ(d.ex_style, 0x00040000u);
  EXPECT_EQ(d.caption, u"仅支持");
  EXPECT_EQ(d.font.point_size, 9);
  EXPECT_EQ(d.font.weight, 0);
  EXPECT_FALSE(d.font.italic);
  EXPECT_EQ(d.font.charset, 1);
  EXPECT_EQ(d.font.face, u"宋体");

  // In the template's own order, because the loop compares by index: a control moved in the
  // template fails here even if its fields are unchanged.
  const struct {
    int id;
    std::u16string window_class, text;
    int x, y, cx, cy;
    uint32_t style;
  } controls[] = {
      {1003, u"msctls_progress32", u"", 7, 7, 232, 14, 0x50800000u},
      {1007, u"button", u"USB_Update", 7, 114, 232, 19, 0x58010000u},
      {-1, u"static", u"Firmware upgraded!", 81, 90, 85, 12, 0x50020001u},
      {1008, u"static", u"静态", 7, 34, 232, 46, 0x50020000u},
      {1011, u"static", u"", 7, 105, 232, 8, 0x50020001u},
  };
  // Stops on a different count, since the loop indexes both lists with the same i.
  ASSERT_EQ(d.controls.size(), std::size(controls));
  for (size_t i = 0; i < d.controls.size(); ++i) {
    SCOPED_TRACE(controls[i].id);
    const DialogControlTemplate& c = d.controls[i];
    EXPECT_EQ(c.id, controls[i].id);
    EXPECT_EQ(c.window_class, controls[i].window_class);
    EXPECT_EQ(c.text, controls[i].text);
    EXPECT_EQ(c.x, controls[i].x);
    EXPECT_EQ(c.y, controls[i].y);
    EXPECT_EQ(c.cx, controls[i].cx);
    EXPECT_EQ(c.cy, controls[i].cy);
    EXPECT_EQ(c.style, controls[i].style);
    // The lookup must return the element of the template itself and not a copy. This includes the
    // id -1, which a single control here has.
    EXPECT_EQ(d.FindControl(controls[i].id), &c);
  }
  EXPECT_EQ(d.FindControl(1234), nullptr);
}

TEST(Icon, IsOurOwn32By32TrueColourImage) {
  const IconImage& icon = UpdateIcon();
  EXPECT_EQ(icon.id, 152u);
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(icon.bits_per_pixel, 32);
  // 32 times 32 is 1024 pixels; a shorter buffer stops the test before single pixels are read from
  // it.
  ASSERT_EQ(icon.pixels.size(), 32u * 32u);
  // A picture, not a blank: transparent corners, an opaque middle, several
  // colours.
  EXPECT_EQ(icon.Pixel(0, 0) >> 24, 0u);
  // The top byte of a pixel is its opacity, so the shift by 24 leaves 0 for transparent and 0xFF
  // for opaque.
  EXPECT_EQ(icon.Pixel(16, 16) >> 24, 0xFFu);
  const std::set<uint32_t> colours(icon.pixels.begin(), icon.pixels.end());
  EXPECT_GE(colours.size(), 3u);
  // The lookup by id gives the same object as UpdateIcon, and an id next to it gives null.
  EXPECT_EQ(FindIconResource(152), &icon);
  EXPECT_EQ(FindIconResource(151), nullptr);
}

TEST(VersionBlock, DescribesVersion1001) {
  const VersionInfo& v = UpdateVersionInfo();
  EXPECT_EQ(v.language, 0x0804);
  EXPECT_EQ(v.code_page, 1200);
  // The version is held twice, as four numbers here and as the text "1, 0, 0, 1" among the strings
  // below; a new version has to change both.
  EXPECT_EQ(std::vector<uint16_t>(v.file_version, v.file_version + 4),
            (std::vector<uint16_t>{1, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint16_t>(v.product_version, v.product_version + 4),
            (std::vector<uint16_t>{1, 0, 0, 1}));
  EXPECT_EQ(v.file_type, 1u);
  EXPECT_EQ(v.file_os, 0x00040004u);
  const std::vector<std::pair<std::u16string, std::u16string>> strings = {
      {u"FileDescription", u"update Microsoft 基础类应用程序"},
      {u"FileVersion", u"1, 0, 0, 1"},
      {u"InternalName", u"update"},
      {u"OriginalFilename", u"update.EXE"},
      {u"ProductName", u"update 应用程序"},
      {u"ProductVersion", u"1, 0, 0, 1"},
  };
  // A comparison of vectors, so the order of the strings counts, and so does one too many.
  EXPECT_EQ(v.strings, strings);
  EXPECT_EQ(*v.FindString(u"InternalName"), u"update");
  EXPECT_EQ(v.FindString(u"CompanyName"), nullptr);
  EXPECT_EQ(v.translation_language, 0x0804);
  // 0x04B0 is 1200 in decimal, the same code page as the block's own above.
  EXPECT_EQ(v.translation_code_page, 0x04B0);
}

TEST(Manifest, RunsAsItsUserAwareOfTheSystemDpiWithoutDependencies) {
  // The checks search the text and do not parse it as XML, so the order of attributes and the
  // spacing must match exactly, and a forbidden word fails the test even inside a comment of the
  // manifest.
  const std::string_view m = UpdateManifest();
  EXPECT_EQ(kManifestLanguage, 0x0409);
  EXPECT_NE(m.find("<assembly"), std::string_view::npos);
  EXPECT_NE(m.find("manifestVersion=\"1.0\""), std::string_view::npos);
  EXPECT_NE(m.find("</assembly>"), std::string_view::npos);
  // Classic controls: no side-by-side dependency on any assembly.
  EXPECT_EQ(m.find("dependency"), std::string_view::npos);
  EXPECT_NE(m.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
            std::string_view::npos);
  // Starts at the closing bracket of the opening tag, so that tag may carry a namespace or other
  // attributes.
  EXPECT_NE(m.find(">true</dpiAware>"), std::string_view::npos);
  // System-aware only: a per-monitor declaration would need WM_DPICHANGED.
  EXPECT_EQ(m.find("dpiAwareness"), std::string_view::npos);
  EXPECT_EQ(m.find("PerMonitor"), std::string_view::npos);
}

}  // namespace
