// The boot-mode part of an update, command by command, as the update
// procedure runs it: zone query, erase, blocks of 46 bytes, finish, CRC check
// over the first 4096 bytes, reset. Shared by the tests that drive a
// receiver (simulated, or served to a real kernel) without the dialog.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/crc_list.h"
#include "common/pattern.h"
#include "firmware/device_state.h"
#include "hid/hid.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

// Waits until a search finds the receiver with `product` and opens its
// channels (the first searches after a mode change may still see the old
// device go).
inline bool ConnectToReceiver(CHid& hid, uint16_t product, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (hid.Connect() == 1 && hid.Ids().pid == product) return hid.OpenChannels() == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Writes `image` into the application zone of the receiver behind `hid`
// (found, channels open); expects the zone to begin at `zone_addr`.
inline void WriteImageByCommands(CHid& hid, const std::vector<uint8_t>& image,
                                 uint32_t zone_addr) {
  ASSERT_GE(image.size(), 4096u) << "the CRC check covers 4096 bytes of the image";
  const uint32_t size = static_cast<uint32_t>(image.size());
  uint8_t boot_h_init[16] = {};
  ASSERT_TRUE(BootTransact(hid, CMD_GET_ZONE_INFO, nullptr, 0, 0, 0, boot_h_init, 16, 0));
  EXPECT_EQ(BootHInit::Load(boot_h_init).appZoneAddr, zone_addr);

  ASSERT_EQ(BootErase(hid, 0, size), 1);
  for (uint32_t offset = 0; offset < size; offset += kMaxCommandData) {
    const uint32_t n = std::min<uint32_t>(kMaxCommandData, size - offset);
    ASSERT_EQ(BootWriteFlash(hid, image.data() + offset, offset, n, size), 1) << offset;
  }
  ASSERT_TRUE(BootTransact(hid, CMD_WRITE_FINISH, nullptr, 0, 0, 0, nullptr, 0, 0));

  uint8_t crc_list[20];
  CrcListFor(image, crc_list);
  uint8_t crc[2] = {};
  ASSERT_TRUE(BootTransact(hid, CMD_CHECK_CRC, crc_list, 20, 0, 20, crc, 2, 0));
  EXPECT_EQ(LoadLe16(crc), Crc16(image.data(), 4096));
  ASSERT_EQ(BootReset(hid), 1);
}
