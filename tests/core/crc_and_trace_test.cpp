#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/trace.h"
#include "firmware/update_state.h"
#include "protocol/command.h"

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

TEST(UpdateState, AccessorsAndCodes) {
  ResetUpdateState();
  SetDeviceKind(KIND_600A);
  EXPECT_EQ(GetDeviceKind(), KIND_600A);
  EXPECT_EQ(device_kind, 0x00000005u);
  EXPECT_EQ(GetDevInfo(), GetDevInfo());
  SetDevInfo(0x3A7C, 0x3109);
  SetDevInfo(0x3A7C, 0x3208);
  EXPECT_EQ(GetDevInfo()->pid, 0x3208);
  struct { uint16_t kind, code; } table[] = {{5, 0x600A}, {6, 0x6011}, {7, 0xFFFE}, {0, 0xFFFE}};
  for (auto row : table) EXPECT_EQ(ProductCodeForKind(row.kind), row.code) << row.kind;
  EXPECT_EQ(KindForProductCode(0x600A), KIND_600A);
  EXPECT_EQ(KindForProductCode(0x6011), KIND_6011);
  EXPECT_EQ(KindForProductCode(0x6001), 0);
  ResetUpdateState();
}
