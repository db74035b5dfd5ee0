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

// A name in the locale's character set read as UTF-8, and back through the
// output the same bytes; what the set has no character for, escaped.
TEST(LocaleOutput, ReadsANameInTheSetAndEscapesWhatIsNotValidThere) {
  struct Case {
    const char* name;
    const char* codeset;
    std::string bytes;
    std::string text;  // \xNN standing for each byte not valid in the set
  };
  const std::vector<Case> cases = {
      {"two-byte GB18030", "GB18030", "\xB9\xCC\xBC\xFE.dat", "固件.dat"},
      {"four-byte GB18030", "GB18030", "\x94\x39\xFC\x36", "😀"},
      {"UTF-8 bytes that are other GB18030 characters", "GB18030", "\xE5\x9B\xBA", "鍥\\xBA"},
      {"bytes no GB18030 character starts with", "GB18030", "a\x80" "b\xFF", "a\\x80b\\xFF"},
      {"a lead byte with no second byte", "GB18030", "x\xB9", "x\\xB9"},
      {"a lead byte before ASCII", "GB18030", "caf\xE9.dat", "caf\\xE9.dat"},
      {"Latin-1", "ISO-8859-1", "caf\xE9", "café"},
      {"shift sequences", "ISO-2022-JP", "\x1B$BF|K\\\x1B(B", "日本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocaleReader reader(c.codeset);
    ASSERT_TRUE(reader.Valid());
    const std::string text = reader.ToUtf8(c.bytes, [](unsigned char byte) {
      static const char kDigits[] = "0123456789ABCDEF";
      return std::string{'\\', 'x', kDigits[byte >> 4], kDigits[byte & 15]};
    });
    EXPECT_EQ(text, c.text);
    if (c.text.find('\\') == std::string::npos) {
      Utf8Converter back(c.codeset);
      std::string bytes = back.Convert(text);
      bytes += back.Finish();
      EXPECT_EQ(bytes, c.bytes);
    }
  }
  // Each reading starts afresh: a shift left open by one is not the next's.
  LocaleReader reader("ISO-2022-JP");
  const auto none = [](unsigned char) { return std::string("?"); };
  EXPECT_EQ(reader.ToUtf8("\x1B$BF|", none), "日");
  EXPECT_EQ(reader.ToUtf8("F|", none), "F|");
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
