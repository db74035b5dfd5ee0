/*
 * Checks four small building blocks against fixed inputs and known results: the CRC, the trace
 * output, the conversions between UTF-8 and UTF-16, and the mapping between receiver kinds and
 * product codes. The trace tests install a capture sink for their own scope and then compare the
 * captured lines. No receiver or bus takes part, and the tests share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/trace.h"
#include "firmware/device_state.h"
#include "protocol/command.h"

// These are the CRC-16/MODBUS results; 0x4B37 is that CRC's usual check value. A count of zero or
// less yields the start value 0xFFFF, even with a null pointer.
TEST(Crc16, CheckValues) {
  const std::string digits = "123456789";
  const std::string abc = "abc";
  auto crc = [](const std::string& s, int count) {
    return Crc16(reinterpret_cast<const uint8_t*>(s.data()), count);
  };
  EXPECT_EQ(crc(digits, 9), 0x4B37);
  EXPECT_EQ(crc(abc, 3), 0x5749);
  EXPECT_EQ(crc(digits, 0), 0xFFFF);
  EXPECT_EQ(crc(digits, -5), 0xFFFF);
  EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
}

// The closing line break is an entry of its own and comes even when there are no bytes.
TEST(TraceHex, OneLinePerByteThenALoneLineBreak) {
  CaptureTraceSink sink;
  ScopedTraceSink scope(&sink);
  const uint8_t bytes[] = {0x05, 0x0A};
  TraceHex(bytes, 2);
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"05 ", "0A ", "\n"}));
  sink.Clear();
  TraceHex(bytes, 0);
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"\n"}));
}

TEST(Trace, FormatsLongLinesAndRawWideText) {
  CaptureTraceSink sink;
  ScopedTraceSink scope(&sink);
  const std::string long_arg(1000, 'x');
  // The finished line has 1004 characters, so a formatter with a short fixed buffer would cut it
  // and fail here.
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
  // The literals are split before "b" because b is a hex digit and would otherwise join the escape
  // in front of it.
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
    // A preset value shows that a refused conversion leaves its output alone, with no half-decoded
    // name in it.
    std::u16string out = u"untouched";
    EXPECT_FALSE(Utf8ToUtf16Strict(c.utf8, &out));
    EXPECT_EQ(out, u"untouched");
    const std::u16string lenient = Utf8ToUtf16(c.utf8);
    EXPECT_NE(lenient.find(u'\xFFFD'), std::u16string::npos);
    EXPECT_EQ(lenient.find(u'/'), std::u16string::npos);
    EXPECT_EQ(lenient.find(u'\0'), std::u16string::npos);
  }
  // A high surrogate before an ordinary letter, a low one alone, and a high one at the end of the
  // text.
  for (const std::u16string& lone : {std::u16string(u"a\xD800" "b"), std::u16string(u"\xDC00"),
                                     std::u16string(u"a\xD800")}) {
    std::string out = "untouched";
    EXPECT_FALSE(Utf16ToUtf8Strict(lone, &out));
    EXPECT_EQ(out, "untouched");
  }
  // Well-formed text passes both ways unchanged, at every length class.
  const std::string good = "/tmp/\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80"
                           "\xF4\x8F\xBF\xBF\xE5\x9B\xBA.dat";
  // The text holds a genuine U+FFFD (EF BF BD), so the strict conversion can't treat that
  // character as a sign of bad input.
  std::u16string wide;
  ASSERT_TRUE(Utf8ToUtf16Strict(good, &wide));
  std::string back;
  ASSERT_TRUE(Utf16ToUtf8Strict(wide, &back));
  EXPECT_EQ(back, good);
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(good)), good);
}

TEST(DeviceState, KindsAndProductCodes) {
  // A session starts knowing nothing of its receiver.
  const DeviceState fresh;
  EXPECT_EQ(fresh.Kind(), KIND_NONE);
  EXPECT_EQ(fresh.app_version, VERSION_NONE);
  // Kinds other than 5 and 6 give 0xFFFE. In the other direction an unknown product code gives 0.
  struct { uint16_t kind, code; } table[] = {{5, 0x600A}, {6, 0x6011}, {7, 0xFFFE}, {0, 0xFFFE}};
  for (auto row : table) EXPECT_EQ(ProductCodeForKind(row.kind), row.code) << row.kind;
  EXPECT_EQ(KindForProductCode(0x600A), KIND_600A);
  EXPECT_EQ(KindForProductCode(0x6011), KIND_6011);
  EXPECT_EQ(KindForProductCode(0x6001), 0);
}
