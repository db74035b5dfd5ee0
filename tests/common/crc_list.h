// The data of CMD_CHECK_CRC for an update that writes `image` from the start
// of the application zone: the CRC over its first 4096 bytes, and the word
// sum of the whole image. Shared by the tests and the kernel figure that
// drive a receiver command by command.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/command.h"
#include "protocol/transactions.h"

inline void CrcListFor(const std::vector<uint8_t>& image, uint8_t (&crc_list)[20]) {
  const uint32_t size = static_cast<uint32_t>(image.size());
  CrcList list;
  list.length = 4096;
  for (uint32_t i = 0; i + 4 <= size; i += 4) list.checksum += LoadLe32(image.data() + i);
  list.checksum_len = size;
  list.Store(crc_list);
}
