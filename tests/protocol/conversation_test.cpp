// A whole update's conversation, driven command by command: zone query,
// erase, block writes, finish, CRC check and reset leave the zone equal to
// the image and bring the receiver back in application mode.
#include "common/sim_fixture.h"
#include "common/conversation.h"
#include "protocol/transactions.h"

TEST_F(ReceiverTest, FullConversationWritesTheImageIntoTheZone) {
  ReceiverConfig config;
  config.app_zone_addr = 0x4000;
  config.zone_size = 0x3000;
  config.next_version = 0x000000D7;
  ReceiverModel& model = OpenBoot(config);

  // An image region of 5000 bytes: not a multiple of 46, longer than 4096.
  const std::vector<uint8_t> image = Pattern(5000);
  const uint32_t size = static_cast<uint32_t>(image.size());

  ASSERT_NO_FATAL_FAILURE(WriteImageByCommands(hid_, image, 0x4000));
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
