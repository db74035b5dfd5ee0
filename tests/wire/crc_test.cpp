// CRC-16 against its check values and at the edges of its count.
#include <gtest/gtest.h>

#include <string>

#include "wire/receiver_wire.h"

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
