// A whole update's conversation, driven command by command: zone query,
// erase, block writes, finish, CRC check and reset leave the zone equal to
// the image and bring the receiver back in application mode.
#include "sim_fixture.h"
#include "protocol/transactions.h"

TEST_F(ReceiverTest, FullConversationWritesTheImageIntoTheZone) {
  ReceiverConfig config;
  config.app_zone_addr = 0x4000;
  config.zone_size = 0x3000;
  config.next_version = 0x000000D7;
  ReceiverModel& model = OpenBoot(config);

  // An image region of 5000 bytes: not a multiple of 46, longer than 4096.
  std::vector<uint8_t> image(5000);
  uint32_t seed = 12345;
  for (auto& b : image) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  const uint32_t size = static_cast<uint32_t>(image.size());

  uint8_t boot_h_init[16] = {};
  ASSERT_TRUE(BootTransact(hid_, CMD_GET_ZONE_INFO, nullptr, 0, 0, 0, boot_h_init, 16, 0));
  const BootHInit zone = BootHInit::Load(boot_h_init);
  EXPECT_EQ(zone.appZoneAddr, 0x4000u);
  EXPECT_EQ(zone.eraseUnitSize, config.erase_unit_size);

  ASSERT_EQ(BootErase(hid_, 0, size), 1);
  for (uint32_t offset = 0; offset < size; offset += 46) {
    const uint32_t n = std::min<uint32_t>(46, size - offset);
    ASSERT_EQ(BootWriteFlash(hid_, image.data() + offset, offset, n, size), 1) << offset;
  }
  ASSERT_TRUE(BootTransact(hid_, CMD_WRITE_FINISH, nullptr, 0, 0, 0, nullptr, 0, 0));

  CrcList list;
  list.offset = 0;
  list.length = 4096;
  for (uint32_t i = 0; i + 4 <= size; i += 4) list.checksum += LoadLe32(image.data() + i);
  list.checksum_len = size;
  uint8_t crc_list[20];
  list.Store(crc_list);
  uint8_t crc[2] = {};
  ASSERT_TRUE(BootTransact(hid_, CMD_CHECK_CRC, crc_list, 20, 0, 20, crc, 2, 0));
  EXPECT_EQ(LoadLe16(crc), Crc16(image.data(), 4096));

  ASSERT_EQ(BootReset(hid_), 1);
  ASSERT_TRUE(model.WaitForBus(ReceiverMode::Application, 2000));

  const std::vector<uint8_t> flash = model.Zone();
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(model.Version(), 0x000000D7u);

  // The order of commands the receiver saw.
  EXPECT_EQ(model.CommandCount(CMD_GET_ZONE_INFO), 1u);
  EXPECT_EQ(model.CommandCount(CMD_ERASE), 1u);
  EXPECT_EQ(model.CommandCount(CMD_WRITE_FLASH), (size + 45) / 46);
  EXPECT_EQ(model.CommandCount(CMD_WRITE_FINISH), 1u);
  EXPECT_EQ(model.CommandCount(CMD_CHECK_CRC), 1u);
  EXPECT_EQ(model.CommandCount(CMD_RESET), 1u);
}
