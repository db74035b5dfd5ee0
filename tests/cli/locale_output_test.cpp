// The command line's UTF-8 converted to the locale's character set: what
// reaches the terminal, byte for byte, including characters split between
// writes and characters the set lacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/stream_contents.h"
#include "platform/console/locale_output.h"

namespace {

struct ConversionCase {
  const char* name;
  const char* codeset;
  std::vector<std::string> pieces;  // written one after the other
  std::string shown;                // the bytes that reach the terminal
};

std::string Converted(const ConversionCase& c) {
  Utf8Converter converter(c.codeset);
  EXPECT_TRUE(converter.Valid()) << c.codeset;
  std::string out;
  for (const std::string& piece : c.pieces) out += converter.Convert(piece);
  return out + converter.Finish();
}

}  // namespace

TEST(LocaleOutput, ConvertsEachCharacterOrEscapesIt) {
  const std::vector<ConversionCase> cases = {
      {"two-byte GB18030", "GB18030", {"固件 2.15\n"}, "\xB9\xCC\xBC\xFE 2.15\n"},
      {"four-byte GB18030", "GB18030", {"😀"}, "\x94\x39\xFC\x36"},
      {"a character split between writes", "GB18030", {"a\xE5\x9B", "\xBA", "\xE4", "\xBB\xB6"},
       "a\xB9\xCC\xBC\xFE"},
      {"progress redrawn in place", "GB18030", {"\r  [##--]   5%", "\r  [####] 100%\n"},
       "\r  [##--]   5%\r  [####] 100%\n"},
      {"a character the set lacks", "ISO-8859-1", {"é固😀"}, "\xE9\\u56FA\\U0001F600"},
      {"bytes that are no UTF-8", "GB18030", {"a\xFF" "b\xC0\xAF" "c"}, "a\\xFFb\\xC0\\xAFc"},
      {"a character left unfinished", "GB18030", {"a\xE5\x9B"}, "a\\xE5\\x9B"},
      {"an unfinished character followed by others", "GB18030", {"\xE5\x9B", "x"},
       "\\xE5\\x9Bx"},
      {"the shift state reset at the end", "ISO-2022-JP", {"日", "本"},
       "\x1B$BF|K\\\x1B(B"},
  };
  for (const ConversionCase& c : cases) {
    EXPECT_EQ(Converted(c), c.shown) << c.name;
  }
}

TEST(LocaleOutput, LeavesUtf8AndTheCLocaleAsTheyWere) {
  const std::vector<std::pair<const char*, bool>> codesets = {
      {"UTF-8", true}, {"utf8", true}, {"ANSI_X3.4-1968", true}, {"", true},
      {"GB18030", false}, {"GBK", false}, {"ISO-8859-1", false},
  };
  for (const auto& [codeset, unchanged] : codesets) {
    EXPECT_EQ(PassesUtf8Unchanged(codeset), unchanged) << codeset;
    std::FILE* target = std::tmpfile();
    {
      LocaleOutput output(target, codeset);
      EXPECT_EQ(output.Stream() == target, unchanged) << codeset;
    }
    std::fclose(target);
  }
}

TEST(LocaleOutput, ConvertsWhatIsWrittenThroughTheStreamInOrder) {
  std::FILE* target = std::tmpfile();
  {
    LocaleOutput output(target, "GB18030");
    ASSERT_NE(output.Stream(), target);
    std::fprintf(output.Stream(), "%s %d%%\n", "固件", 5);
    // Written to the terminal directly in between, as the trace may be.
    std::fputs("raw\n", target);
    std::fputs("件\xE5\x9B", output.Stream());
  }
  // The unfinished character is escaped when the stream ends.
  EXPECT_EQ(Contents(target), "\xB9\xCC\xBC\xFE 5%\nraw\n\xBC\xFE\\xE5\\x9B");
  std::fclose(target);
}

TEST(LocaleOutput, CodesetFromTheEnvironmentsLocale) {
  struct Case {
    const char* lc_all;
    const char* lang;
    std::string codeset;
  };
  // C.UTF-8 is built into the C library; the others exist nowhere, so their
  // names tell the character set.
  const std::vector<Case> cases = {
      {"C.UTF-8", "", "UTF-8"},
      {"", "C", "ANSI_X3.4-1968"},
      {"", "xx_XX.GB18030", "GB18030"},
      {"xx_XX.GB18030@variant", "", "GB18030"},
      {"", "xx_XX", ""},
  };
  const char* saved_all = std::getenv("LC_ALL");
  const char* saved_ctype = std::getenv("LC_CTYPE");
  const char* saved_lang = std::getenv("LANG");
  const std::string all = saved_all ? saved_all : "", ctype = saved_ctype ? saved_ctype : "",
                    lang = saved_lang ? saved_lang : "";
  for (const Case& c : cases) {
    setenv("LC_ALL", c.lc_all, 1);
    unsetenv("LC_CTYPE");
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(EnvironmentCodeset(), c.codeset) << "LC_ALL=" << c.lc_all << " LANG=" << c.lang;
  }
  auto restore = [](const char* name, const char* saved, const std::string& value) {
    if (saved != nullptr) {
      setenv(name, value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  restore("LC_ALL", saved_all, all);
  restore("LC_CTYPE", saved_ctype, ctype);
  restore("LANG", saved_lang, lang);
}
