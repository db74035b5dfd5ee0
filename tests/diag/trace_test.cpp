// The trace: its lines, and the text conversions it writes with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/trace.h"

TEST(Trace, FormatsLongLinesAndRawWideText) {
  CaptureTraceSink sink;
  ScopedTraceSink scope(&sink);
  const std::string long_arg(1000, 'x');
  VU_TRACE(TraceSource::Hid, "[%s]%d\n", long_arg.c_str(), 7);
  TraceRaw(u"m_DevicePath:\\\\?\\hid#\u00e9\n");
  ASSERT_EQ(sink.Lines().size(), 2u);
  EXPECT_EQ(sink.Lines()[0], "[" + long_arg + "]7\n");
  EXPECT_EQ(sink.Lines()[1], "m_DevicePath:\\\\?\\hid#\xc3\xa9\n");
}

TEST(Utf, RoundTripsChineseAndSurrogates) {
  const std::u16string text = u"\u5347\u7ea7\u6210\u529f\u3002 \U0001F600";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

// File names go through these conversions: a malformed sequence must never
// decode to another name (an overlong '/' to '/', a surrogate to U+FFFD that
// names a real file). Strict: refused. Lenient (texts): U+FFFD, never ASCII.
TEST(Utf, MalformedSequencesAreRefusedStrictlyAndReplacedOtherwise) {
  struct Case {
    const char* name;
    std::string utf8;
  } bad_utf8[] = {
      {"overlong slash", "a\xC0\xAF" "b"},
      {"overlong slash, three bytes", "a\xE0\x80\xAF" "b"},
      {"overlong NUL", "a\xC0\x80" "b"},
      {"encoded surrogate", "a\xED\xA0\x80" "b"},
      {"past U+10FFFF", "a\xF4\x90\x80\x80" "b"},
      {"lead byte F8", "a\xF8\x88\x80\x80\x80" "b"},
      {"stray continuation", "a\x80" "b"},
      {"cut sequence", "a\xE6\x88"},
      {"Latin-1", "fw\xE9.dat"},
  };
  for (const auto& c : bad_utf8) {
    SCOPED_TRACE(c.name);
    std::u16string out = u"untouched";
    EXPECT_FALSE(Utf8ToUtf16Strict(c.utf8, &out));
    EXPECT_EQ(out, u"untouched");
    const std::u16string lenient = Utf8ToUtf16(c.utf8);
    EXPECT_NE(lenient.find(u'\xFFFD'), std::u16string::npos);
    EXPECT_EQ(lenient.find(u'/'), std::u16string::npos);
    EXPECT_EQ(lenient.find(u'\0'), std::u16string::npos);
  }
  for (const std::u16string& lone : {std::u16string(u"a\xD800" "b"), std::u16string(u"\xDC00"),
                                     std::u16string(u"a\xD800")}) {
    std::string out = "untouched";
    EXPECT_FALSE(Utf16ToUtf8Strict(lone, &out));
    EXPECT_EQ(out, "untouched");
  }
  // Well-formed text passes both ways unchanged, at every length class.
  const std::string good = "/tmp/\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80"
                           "\xF4\x8F\xBF\xBF\xE5\x9B\xBA.dat";
  std::u16string wide;
  ASSERT_TRUE(Utf8ToUtf16Strict(good, &wide));
  std::string back;
  ASSERT_TRUE(Utf16ToUtf8Strict(wide, &back));
  EXPECT_EQ(back, good);
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(good)), good);
}
