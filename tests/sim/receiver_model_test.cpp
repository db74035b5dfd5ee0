// The receiver model on its own, through a host that records what it does:
// its answers byte for byte, its flash, its mode changes, its faults and its
// timing. No bus is involved, which is also what lets a kernel bridge carry
// the same model.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "sim_test_util.h"

namespace {

constexpr uint32_t kZoneSize = 0x2000;
constexpr uint32_t kUnit = 0x400;

ReceiverConfig BootConfig() {
  ReceiverConfig c;
  c.start_mode = ReceiverMode::Boot;
  c.zone_size = kZoneSize;
  c.erase_unit_size = kUnit;
  c.reenumerate_delay_ms = 5;
  return c;
}

// Holds one model and the host that records its calls. A test calls Make first, sends reports
// through Send and then reads back what the host recorded.
class ModelTest : public ::testing::Test {
 protected:
  // Replaces the model of an earlier case, so flash, counters and faults start afresh. The
  // returned reference is good until the next call.
  ReceiverModel& Make(ReceiverConfig config) {
    model_ = std::make_unique<ReceiverModel>(std::move(config), host_);
    model_->PlugIn();
    // Must come last: the old model records a leave as it is destroyed and the new one a join as
    // it is plugged in. Tests that compare the whole list of events expect neither.
    host_.Clear();
    return *model_;
  }
  // Returns the result of the write itself. True means the report was accepted, not that the
  // command was carried out or answered.
  bool Send(const std::vector<uint8_t>& report) {
    return model_->OnOutputReport(report.data(), report.size());
  }
  // The replies delivered so far, as they land in the reply buffer.
  std::vector<Reply> Replies(ReceiverMode mode = ReceiverMode::Boot) const {
    // The mode decides where a reply begins in the 65 bytes. In application mode the report ID is
    // the reply's first byte; in boot mode the reply follows a report ID of 0, so each field lies
    // one byte later.
    std::vector<Reply> out;
    for (const auto& input : host_.Inputs()) out.push_back(Reply::From(input, mode));
    return out;
  }
  // Reads the inputs with the boot-mode layout, so it suits boot-mode tests alone. Its order is
  // the order of delivery.
  std::vector<uint16_t> AnsweredCodes() const {
    std::vector<uint16_t> out;
    for (const Reply& r : Replies()) out.push_back(r.cmd_params);
    return out;
  }

  RecordingHost host_;  // outlives the model, which calls it until it is gone
  // Declared after the host because members are destroyed in reverse order: the model goes first
  // and can still report its leave.
  std::unique_ptr<ReceiverModel> model_;
};

TEST_F(ModelTest, ApplicationModeAnswersProductCodeAndVersionAtOnce) {
  struct Case {
    uint16_t product_code;
    uint32_t version;
  } cases[] = {{0x600A, 0x000000D2}, {0x6011, 0x800300D7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product_code);
    ReceiverConfig config;
    config.product_code = c.product_code;
    config.app_version = c.version;
    Make(config);

    EXPECT_TRUE(Send(AppReport(257, 8, 8)));
    // Delivered from inside the write: nothing to wait for.
    const auto inputs = host_.Inputs();
    ASSERT_EQ(inputs.size(), 1u);
    // Offsets not set here must be zero in the answer, since all 65 bytes are compared.
    std::vector<uint8_t> expected(65, 0);
    expected[0] = 0x02;  // report ID, which is the reply's leading byte
    expected[1] = 0x04;
    expected[2] = 0x04;
    expected[4] = 0x01;
    // Bytes 4 and 5 are the command code, low byte first: 257 is 0x0101, so both are 1.
    expected[5] = 0x01;
    expected[6] = 8;
    // The data starts at offset 18, with the product code first and the version four bytes further
    // on. Version 0x800300D7 is sent as D7 00 03 80.
    StoreLe16(&expected[18], c.product_code);
    StoreLe32(&expected[22], c.version);
    EXPECT_EQ(inputs[0], expected);
    EXPECT_EQ(model_->CommandCount(257), 1u);
  }
}

TEST_F(ModelTest, BootModeAnswersNameTheCommandAndCarryTheirData) {
  ReceiverConfig config = BootConfig();
  config.product_code = 0x6011;
  config.app_zone_addr = 0x3000;
  Make(config);

  ASSERT_TRUE(Send(BootReport(8, 0, 2, {}, false, 2)));
  std::vector<uint8_t> expected(65, 0);  // 0x00 report ID, then the reply
  expected[2] = 0x05;
  expected[5] = 0x08;
  expected[7] = 2;
  StoreLe16(&expected[19], 0x6011);
  ASSERT_EQ(host_.Inputs().size(), 1u);
  EXPECT_EQ(host_.Inputs()[0], expected);

  ASSERT_TRUE(Send(BootReport(193)));
  ASSERT_TRUE(Send(BootReport(194)));
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 3u);
  for (const Reply& r : replies) {
    EXPECT_EQ(r.lead, 0);
    EXPECT_EQ(r.type, 5);
    EXPECT_EQ(r.cmd, 0);
  }
  EXPECT_EQ(replies[1].cmd_params, 193);
  EXPECT_EQ(replies[1].Data32(0), 0x3000u);
  EXPECT_EQ(replies[1].Data32(4), kZoneSize);
  EXPECT_EQ(replies[1].Data32(12), kUnit);
  EXPECT_EQ(replies[2].cmd_params, 194);
  EXPECT_EQ(replies[2].data, std::vector<uint8_t>(46, 0));
}

// Each bad report is a good one with a single change, so a failure points at one rule. A wrong
// length or report ID makes the write itself fail; a wrong type or code is accepted by the write
// and then dropped without an answer. Both kinds count as refused.
TEST_F(ModelTest, ReportsThatDoNotFitTheModeAreRefusedOrIgnored) {
  std::vector<uint8_t> app_long = AppReport(257);
  app_long.push_back(0);
  std::vector<uint8_t> app_id0 = AppReport(257);
  app_id0[0] = 0x00;
  std::vector<uint8_t> app_boot_type = AppReport(257);
  app_boot_type[1] = 5;
  std::vector<uint8_t> boot_short = BootReport(8);
  boot_short.pop_back();
  std::vector<uint8_t> boot_id81 = BootReport(8);
  boot_id81[0] = 0x81;
  std::vector<uint8_t> boot_app_type = BootReport(8);
  boot_app_type[1] = 4;

  struct Case {
    const char* name;
    ReceiverMode mode;
    std::vector<uint8_t> report;
    bool taken;  // what the write returns
  } cases[] = {
      {"application: 65 bytes", ReceiverMode::Application, app_long, false},
      {"application: report ID 0", ReceiverMode::Application, app_id0, false},
      {"application: boot-mode type", ReceiverMode::Application, app_boot_type, true},
      {"application: a boot-mode code", ReceiverMode::Application, AppReport(193), true},
      {"boot: 64 bytes", ReceiverMode::Boot, boot_short, false},
      {"boot: report ID 0x81", ReceiverMode::Boot, boot_id81, false},
      {"boot: application type", ReceiverMode::Boot, boot_app_type, true},
      {"boot: unknown code", ReceiverMode::Boot, BootReport(0x55), true},
      {"boot: the application's query", ReceiverMode::Boot, BootReport(257), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverConfig config = BootConfig();
    config.start_mode = c.mode;
    Make(config);
    EXPECT_EQ(Send(c.report), c.taken);
    EXPECT_TRUE(host_.Inputs().empty());
    EXPECT_EQ(model_->Refused(), 1u);
    // The log keeps the raw report even when the write was refused.
    EXPECT_EQ(model_->OutputLog(), std::vector<std::vector<uint8_t>>{c.report});
    // A bad report must not make the receiver drop off the bus.
    EXPECT_TRUE(model_->OnBus());
  }
}

TEST_F(ModelTest, EnterBootLeavesAtOnceAndComesBackInBootModeAfterTheDelay) {
  ReceiverConfig config;
  config.reenumerate_delay_ms = 30;
  Make(config);
  EXPECT_EQ(model_->ProductId(), 0x3109);

  // Taken before the command is sent, so the measured time cannot come out shorter than the delay.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Send(AppReport(12)));
  // The leave is recorded before the write returns, so no wait is needed here.
  EXPECT_EQ(host_.Events(), std::vector<std::string>{"leave"});
  EXPECT_FALSE(model_->OnBus());
  // Off the bus: the next report is refused.
  EXPECT_FALSE(Send(BootReport(8)));

  ASSERT_TRUE(model_->WaitForBus(ReceiverMode::Boot, 5000));
  // Only a lower bound is checked: a loaded machine may take longer without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(host_.Events(), (std::vector<std::string>{"leave", "join boot"}));
  EXPECT_EQ(model_->ProductId(), 0x3208);
  EXPECT_TRUE(host_.Inputs().empty());  // no answer to the switch
}

TEST_F(ModelTest, EraseClearsTheWholeUnitsTheRangeTouches) {
  Make(BootConfig());
  const std::vector<uint8_t> before = model_->Zone();
  ASSERT_NE(before[0x100], 0xFF);

  ASSERT_TRUE(Send(EraseReport(0x500, 0x400)));  // touches units 1 and 2
  EXPECT_EQ(AnsweredCodes(), std::vector<uint16_t>{4});
  const std::vector<uint8_t> zone = model_->Zone();
  for (uint32_t i = 0; i < kZoneSize; ++i) {
    const bool erased = i >= 0x400 && i < 0xC00;
    ASSERT_EQ(zone[i], erased ? 0xFF : before[i]) << "offset " << i;
  }
  EXPECT_EQ(model_->Erases(), 1u);
}

TEST_F(ModelTest, EraseOutsideTheZoneOrWithoutItsCrcIsNotCarriedOut) {
  std::vector<uint8_t> no_crc = BootReport(4, 0, 0x400);  // high half of len 0
  struct Case {
    const char* name;
    std::vector<uint8_t> report;
  } cases[] = {
      {"one byte too long", EraseReport(0, kZoneSize + 1)},
      {"runs over the end", EraseReport(kZoneSize - 1, 2)},
      {"address wraps around", EraseReport(0xFFFFFFFF, 2)},
      {"size wraps around", EraseReport(0x10, 0xFFFFFFF8)},
      {"no CRC of the empty data", no_crc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(BootConfig());
    const std::vector<uint8_t> before = model_->Zone();
    EXPECT_TRUE(Send(c.report));
    EXPECT_TRUE(host_.Inputs().empty());
    EXPECT_EQ(model_->Zone(), before);
    EXPECT_EQ(model_->Erases(), 0u);
    EXPECT_EQ(model_->Refused(), 1u);
  }
}

TEST_F(ModelTest, WriteProgramsABlockOnlyWhenItsCrcAndRangeAreRight) {
  const std::vector<uint8_t> block = Pattern(46, 7);
  std::vector<uint8_t> bad_crc = WriteFlashReport(0x40, block);
  bad_crc[7] ^= 0x01;  // low byte of the CRC half of len
  std::vector<uint8_t> damaged = WriteFlashReport(0x40, block);
  damaged[18 + 10] ^= 0x80;  // a data byte changed on the way
  std::vector<uint8_t> too_long = BootReport(3, 0x40, 0, Pattern(46, 7), true, 47);

  struct Case {
    const char* name;
    std::vector<uint8_t> report;
    bool written;
    uint32_t at;
  } cases[] = {
      {"good block", WriteFlashReport(0x40, block), true, 0x40},
      {"ends exactly at the end of the zone", WriteFlashReport(kZoneSize - 46, block), true,
       kZoneSize - 46},
      {"CRC does not match", bad_crc, false, 0x40},
      {"data damaged", damaged, false, 0x40},
      {"more than 46 bytes", too_long, false, 0x40},
      {"one byte over the end", WriteFlashReport(kZoneSize - 45, block), false, kZoneSize - 46},
      {"address wraps around", WriteFlashReport(0xFFFFFFF0, block), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(BootConfig());
    ASSERT_TRUE(Send(EraseReport(0, kZoneSize)));
    host_.Clear();
    EXPECT_TRUE(Send(c.report));
    const std::vector<uint8_t> zone = model_->Zone();
    if (c.written) {
      EXPECT_EQ(AnsweredCodes(), std::vector<uint16_t>{3});
      EXPECT_EQ(std::vector<uint8_t>(zone.begin() + c.at, zone.begin() + c.at + 46), block);
    } else {
      EXPECT_TRUE(host_.Inputs().empty());
      EXPECT_EQ(zone, std::vector<uint8_t>(kZoneSize, 0xFF));
      EXPECT_EQ(model_->Refused(), 1u);
    }
  }
}

// Flash bits go back to 1 by erasing alone, so a write leaves the AND of the old and new bytes:
// 0x3C written over 0xF0 gives 0x30. The write is answered as usual, and a missing erase shows up
// only when the contents are checked.
TEST_F(ModelTest, WritingOverFlashThatWasNotErasedOnlyClearsBits) {
  Make(BootConfig());
  const std::vector<uint8_t> before = model_->Zone();
  const std::vector<uint8_t> block = Pattern(46, 99);
  ASSERT_TRUE(Send(WriteFlashReport(0, block)));
  EXPECT_EQ(AnsweredCodes(), std::vector<uint16_t>{3});
  const std::vector<uint8_t> zone = model_->Zone();
  for (size_t i = 0; i < 46; ++i) EXPECT_EQ(zone[i], before[i] & block[i]) << i;
}

TEST_F(ModelTest, CheckCrcAnswersTheCrcOfTheRangeAndVerifiesTheWordSum) {
  ReceiverConfig config = BootConfig();
  config.next_version = 0x000000D7;
  Make(config);
  const std::vector<uint8_t> image = Pattern(4600, 3);
  ASSERT_TRUE(Send(EraseReport(0, 4600)));
  for (uint32_t at = 0; at < image.size(); at += 46) {
    ASSERT_TRUE(Send(WriteFlashReport(
        at, std::vector<uint8_t>(image.begin() + at, image.begin() + at + 46), 4600)));
  }
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= image.size(); i += 4) sum += LoadLe32(&image[i]);
  host_.Clear();

  ASSERT_TRUE(Send(CheckCrcReport(0, 4096, sum + 1, 4600)));
  ASSERT_TRUE(Send(CheckCrcReport(0x10, 0x20, sum, 4600)));
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].cmd_params, 195);
  EXPECT_EQ(replies[0].Data16(0), Crc16(image.data(), 4096));
  EXPECT_EQ(replies[1].Data16(0), Crc16(image.data() + 0x10, 0x20));
  // The wrong sum came first, the right one last.
  EXPECT_TRUE(model_->UpdateVerified());
  ASSERT_TRUE(Send(CheckCrcReport(0, 4096, sum ^ 0x100, 4600)));
  EXPECT_FALSE(model_->UpdateVerified());

  host_.Clear();
  ASSERT_TRUE(Send(CheckCrcReport(kZoneSize - 0x100, 0x101, sum, 4600)));  // beyond the zone
  std::vector<uint8_t> short_list = CheckCrcReport(0, 4096, sum, 4600);
  short_list[6] = 19;  // says 19 data bytes: the list is not whole
  ASSERT_TRUE(Send(short_list));
  EXPECT_TRUE(host_.Inputs().empty());
  EXPECT_EQ(model_->Refused(), 2u);
}

TEST_F(ModelTest, ResetAnswersThenRestartsTheApplicationWithTheNewVersionOnlyAfterAVerifiedUpdate) {
  for (const bool update : {true, false}) {
    SCOPED_TRACE(update ? "verified update" : "no update");
    ReceiverConfig config = BootConfig();
    config.app_version = 0x000000D2;
    config.next_version = 0x000000D7;
    Make(config);
    if (update) {
      // 44 bytes and not a full 46, so that the image is a whole number of words: 11 of them.
      const std::vector<uint8_t> block = Pattern(44, 1);
      uint32_t sum = 0;
      for (size_t i = 0; i < 44; i += 4) sum += LoadLe32(&block[i]);
      ASSERT_TRUE(Send(EraseReport(0, 44)));
      ASSERT_TRUE(Send(WriteFlashReport(0, block, 44)));
      // The CRC range may be longer than the image; the sum is taken over the 44 bytes given last.
      ASSERT_TRUE(Send(CheckCrcReport(0, 4096, sum, 44)));
      // Drops the answers of the preparation, so the timeline below starts with the reset.
      host_.Clear();
    }
    ASSERT_TRUE(Send(BootReport(7)));
    EXPECT_EQ(AnsweredCodes(), std::vector<uint16_t>{7});
    ASSERT_TRUE(model_->WaitForBus(ReceiverMode::Application, 5000));
    // The timeline holds inputs and bus events in one sequence. The answer must come before the
    // leave, because the model drops undelivered answers once it is off the bus.
    EXPECT_EQ(host_.Timeline(), (std::vector<std::string>{"input", "leave", "join app"}));
    EXPECT_EQ(model_->ProductId(), 0x3109);
    EXPECT_EQ(model_->Version(), update ? 0x000000D7u : 0x000000D2u);
  }
}

// A receiver whose new firmware never starts its USB: the reset after a
// verified write is answered, it leaves, and nothing is pending to bring it
// back; a replug starts the new firmware.
TEST_F(ModelTest, NeverBackAnswersItsResetAndLeavesUntilPluggedInAgain) {
  ReceiverConfig config = BootConfig();
  config.never_back = true;
  config.next_version = 0x000000D7;
  config.scheduler_thread = false;  // what is due to happen shows in NextDue
  Make(config);
  const std::vector<uint8_t> block = Pattern(44, 1);
  uint32_t sum = 0;
  for (size_t i = 0; i < 44; i += 4) sum += LoadLe32(&block[i]);
  ASSERT_TRUE(Send(EraseReport(0, 44)));
  ASSERT_TRUE(Send(WriteFlashReport(0, block, 44)));
  ASSERT_TRUE(Send(CheckCrcReport(0, 4096, sum, 44)));
  host_.Clear();

  ASSERT_TRUE(Send(BootReport(7)));
  model_->RunDue();
  EXPECT_EQ(AnsweredCodes(), std::vector<uint16_t>{7});
  EXPECT_FALSE(model_->NextDue().has_value());
  EXPECT_FALSE(model_->OnBus());
  model_->PlugIn();
  EXPECT_EQ(host_.Timeline(), (std::vector<std::string>{"input", "leave", "join app"}));
  EXPECT_EQ(model_->Version(), 0x000000D7u);
}

// Follows one receiver through three power cycles. An untouched application starts again, an
// erased one leads to the boot loader, and one rewritten and verified starts with the new version.
// No reset command is involved, so the state of the flash alone must carry the result.
TEST_F(ModelTest, PowerUpStartsTheBootLoaderWhileTheApplicationIsNotWhole) {
  ReceiverConfig config = BootConfig();
  config.start_mode = ReceiverMode::Application;
  config.next_version = 0x0000012C;
  Make(config);

  model_->Unplug();
  model_->PlugIn();
  EXPECT_EQ(model_->Mode(), ReceiverMode::Application);  // never erased

  ASSERT_TRUE(Send(AppReport(12)));
  ASSERT_TRUE(model_->WaitForBus(ReceiverMode::Boot, 5000));
  // Asks for 8 bytes, but the whole first unit is cleared, which is enough to make the application
  // incomplete.
  ASSERT_TRUE(Send(EraseReport(0, 8)));
  model_->Unplug();
  model_->PlugIn();
  EXPECT_EQ(model_->Mode(), ReceiverMode::Boot);  // erased, not rewritten

  const std::vector<uint8_t> block = Pattern(8, 5);
  ASSERT_TRUE(Send(WriteFlashReport(0, block, 8)));
  // The 8-byte image is two words, so its sum is written out directly. Without this check the
  // rewritten application would not count as whole.
  ASSERT_TRUE(Send(CheckCrcReport(0, 8, LoadLe32(&block[0]) + LoadLe32(&block[4]), 8)));
  model_->Unplug();
  model_->PlugIn();
  EXPECT_EQ(model_->Mode(), ReceiverMode::Application);
  EXPECT_EQ(model_->Version(), 0x0000012Cu);
}

TEST_F(ModelTest, HeaderFaultsChangeOnlyTheFieldAskedFor) {
  struct Case {
    const char* name;
    ReceiverMode mode;
    FaultAction action;
    uint16_t value;
    // In the order lead, type, cmd, cmd_params and data.
    Reply expected;  // data not compared
  } cases[] = {
      {"another command's reply", ReceiverMode::Boot, FaultAction::WrongCmdParams, 194,
       {0, 5, 0, 194, {}}},
      {"leading byte", ReceiverMode::Boot, FaultAction::WrongLeadByte, 1, {1, 5, 0, 193, {}}},
      {"type", ReceiverMode::Boot, FaultAction::WrongType, 4, {0, 4, 0, 193, {}}},
      {"cmd", ReceiverMode::Boot, FaultAction::WrongCmd, 3, {0, 5, 3, 193, {}}},
      {"application: leading byte 0", ReceiverMode::Application, FaultAction::WrongLeadByte, 0,
       {0, 4, 4, 257, {}}},
      {"application: another reply", ReceiverMode::Application, FaultAction::WrongCmdParams, 258,
       {2, 4, 4, 258, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverConfig config = BootConfig();
    config.start_mode = c.mode;
    Make(config);
    // The fields are the action, the command it applies to, the occurrence it starts at, how many
    // times it acts with 0 for no limit, whether it spreads to the commands after it, a time in
    // milliseconds and a value.
    model_->AddFault({c.action, kAnyCommand, 1, 0, false, 0, c.value});
    ASSERT_TRUE(Send(c.mode == ReceiverMode::Boot ? BootReport(193) : AppReport(257, 8, 8)));
    const auto replies = Replies(c.mode);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].lead, c.expected.lead);
    EXPECT_EQ(replies[0].type, c.expected.type);
    EXPECT_EQ(replies[0].cmd, c.expected.cmd);
    EXPECT_EQ(replies[0].cmd_params, c.expected.cmd_params);
    // The data is still the right answer's.
    if (c.mode == ReceiverMode::Boot) {
      // The unit size comes from the zone query, so the data still answers command 193 even where
      // the header names 194.
      EXPECT_EQ(replies[0].Data32(12), kUnit);
    } else {
      EXPECT_EQ(replies[0].Data16(0), 0x600A);
    }
  }
}

TEST_F(ModelTest, CorruptCrcSpoilsOnlyTheCrcAnswer) {
  for (const uint16_t value : {uint16_t{0}, uint16_t{0x8000}}) {
    Make(BootConfig());
    model_->AddFault({FaultAction::CorruptCrc, 195, 1, 0, false, 0, value});
    // Sent first to show that a fault set for command 195 leaves the answers to other commands
    // alone.
    ASSERT_TRUE(Send(BootReport(8, 0, 2, {}, false, 2)));
    ASSERT_TRUE(Send(CheckCrcReport(0, 4096, 0, 0)));
    const std::vector<uint8_t> zone = model_->Zone();
    const auto replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].Data16(0), 0x600A);
    EXPECT_EQ(replies[1].cmd_params, 195);
    // The value is a mask XORed into the CRC. A value of 0 would change nothing, so it stands for
    // flipping the lowest bit.
    EXPECT_EQ(replies[1].Data16(0), Crc16(zone.data(), 4096) ^ (value == 0 ? 1 : value));
  }
}

// Each case lists the commands sent and those answered. In the last one the fault starts at the
// third command and acts twice, so 8 and 193 are lost and the closing 194 is answered again. With
// a command given, occurrences of that command are counted: the second erase is lost, the first
// and third are not.
TEST_F(ModelTest, SilenceCoversExactlyTheCommandsItIsAskedFor) {
  struct Case {
    const char* name;
    ReceiverFault fault;
    std::vector<uint16_t> sent;
    std::vector<uint16_t> answered;
  } cases[] = {
      {"every command", {FaultAction::Silent}, {8, 193, 4, 8}, {}},
      {"the erase only", {FaultAction::Silent, 4}, {8, 4, 8, 4}, {8, 8}},
      {"from the zone query on", {FaultAction::Silent, 193, 1, 0, true}, {8, 194, 193, 8, 194},
       {8, 194}},
      {"the second erase, once", {FaultAction::Silent, 4, 2, 1}, {4, 4, 4, 8}, {4, 4, 8}},
      {"two commands from the third on", {FaultAction::Silent, kAnyCommand, 3, 2},
       {8, 8, 8, 193, 194}, {8, 8, 194}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(BootConfig());
    model_->AddFault(c.fault);
    uint32_t erases_sent = 0;
    for (uint16_t code : c.sent) {
      if (code == 4) {
        ++erases_sent;
        ASSERT_TRUE(Send(EraseReport(0, 0x10)));
      } else {
        ASSERT_TRUE(Send(BootReport(code)));
      }
    }
    EXPECT_EQ(AnsweredCodes(), c.answered);
    // A silent receiver ignored the command: an erase it did not answer was
    // not carried out either.
    uint32_t erases_answered = 0;
    // The comparison adds 1 for each erase and 0 otherwise.
    for (uint16_t code : c.answered) erases_answered += code == 4;
    EXPECT_EQ(model_->Erases(), erases_answered);
    // Commands are counted on arrival, so the silent ones are included.
    EXPECT_EQ(model_->CommandCount(4), erases_sent);
  }
}

TEST_F(ModelTest, DisappearingAtTheKthBlockLeavesWithoutWritingIt) {
  for (const uint32_t back_ms : {0u, 20u}) {
    SCOPED_TRACE(back_ms);
    Make(BootConfig());
    model_->AddFault({FaultAction::Disappear, 3, 3, 0, false, back_ms});
    ASSERT_TRUE(Send(EraseReport(0, kZoneSize)));
    for (uint32_t k = 0; k < 3; ++k) {
      ASSERT_TRUE(Send(WriteFlashReport(k * 46, Pattern(46, k), 46 * 3)));
    }
    EXPECT_EQ(AnsweredCodes(), (std::vector<uint16_t>{4, 3, 3}));
    EXPECT_EQ(host_.Events(), std::vector<std::string>{"leave"});
    EXPECT_FALSE(model_->OnBus());
    const std::vector<uint8_t> zone = model_->Zone();
    EXPECT_EQ(std::vector<uint8_t>(zone.begin() + 46, zone.begin() + 92), Pattern(46, 1));
    EXPECT_EQ(std::vector<uint8_t>(zone.begin() + 92, zone.begin() + 138),
              std::vector<uint8_t>(46, 0xFF));
    if (back_ms != 0) {
      ASSERT_TRUE(model_->WaitForBus(ReceiverMode::Boot, 5000));
      EXPECT_EQ(host_.Events(), (std::vector<std::string>{"leave", "join boot"}));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      EXPECT_FALSE(model_->OnBus());
    }
  }
}

TEST_F(ModelTest, LateAnswersArriveLaterAndNeverOvertakeOneAnother) {
  Make(BootConfig());
  // Delays the first zone query by 60 ms, once.
  model_->AddFault({FaultAction::Late, 193, 1, 1, false, 60});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Send(BootReport(193)));
  ASSERT_TRUE(Send(BootReport(8)));  // due at once, but queued behind the late one
  EXPECT_TRUE(host_.Inputs().empty());
  ASSERT_TRUE(host_.WaitForInputs(2, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  // The answers keep the order of the commands, although the second was ready earlier.
  EXPECT_EQ(AnsweredCodes(), (std::vector<uint16_t>{193, 8}));

  host_.Clear();  // the fault was for once: answers come at once again
  ASSERT_TRUE(Send(BootReport(193)));
  EXPECT_EQ(AnsweredCodes(), std::vector<uint16_t>{193});
}

// A model without a scheduler thread (the web page's, on its one thread)
// delivers nothing late by itself: its owner runs what falls due when
// NextDue says, and the answers come then, in order.
TEST_F(ModelTest, WithoutSchedulerThreadItsOwnerRunsWhatFallsDue) {
  ReceiverConfig config = BootConfig();
  config.scheduler_thread = false;
  Make(config);
  // With nothing queued there is no due time, so an owner can tell that it has nothing to wait
  // for.
  EXPECT_FALSE(model_->NextDue().has_value());

  model_->AddFault({FaultAction::Late, 193, 1, 1, false, 3600000});
  ASSERT_TRUE(Send(BootReport(193)));
  model_->RunDue();  // not due for an hour
  ASSERT_TRUE(model_->NextDue().has_value());
  // A minute of slack covers the time that passes between sending the command and this check.
  EXPECT_GE(*model_->NextDue() - std::chrono::steady_clock::now(), std::chrono::minutes(59));
  EXPECT_TRUE(host_.Inputs().empty());

  // Discards the model along with its answer that is an hour away, so the next part starts with an
  // empty queue.
  Make(config);
  model_->AddFault({FaultAction::Late, 193, 1, 1, false, 10});
  ASSERT_TRUE(Send(BootReport(193)));
  ASSERT_TRUE(Send(BootReport(8)));  // queued behind the late one
  ASSERT_TRUE(model_->NextDue().has_value());
  // Sleeps a millisecond past the due time, so RunDue is sure to find the answer due.
  std::this_thread::sleep_until(*model_->NextDue() + std::chrono::milliseconds(1));
  EXPECT_TRUE(host_.Inputs().empty());  // due, but nobody ran it
  model_->RunDue();
  // A single RunDue delivers the late answer and the one held up behind it.
  EXPECT_EQ(AnsweredCodes(), (std::vector<uint16_t>{193, 8}));
  EXPECT_FALSE(model_->NextDue().has_value());
}

TEST_F(ModelTest, SlowEraseIsAnsweredAfterItsTime) {
  ReceiverConfig config = BootConfig();
  config.erase_time_ms = 80;
  Make(config);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Send(EraseReport(0, kZoneSize)));
  EXPECT_TRUE(host_.Inputs().empty());
  ASSERT_TRUE(host_.WaitForInputs(1, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  EXPECT_EQ(AnsweredCodes(), std::vector<uint16_t>{4});
}

TEST_F(ModelTest, UnpluggingDropsAnswersInFlight) {
  Make(BootConfig());
  model_->AddFault({FaultAction::Late, kAnyCommand, 1, 0, false, 30});
  ASSERT_TRUE(Send(BootReport(8)));
  model_->Unplug();
  model_->PlugIn();  // back before the answer was due: a new appearance
  // Longer than the 30 ms delay, so an answer that survived the unplugging would have arrived by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_TRUE(host_.Inputs().empty());
  EXPECT_EQ(host_.Events(), (std::vector<std::string>{"leave", "join boot"}));
}

TEST_F(ModelTest, DestroyingTheModelCancelsWhatIsPendingAndLeavesTheBus) {
  Make(BootConfig());
  // Due in an hour: a destructor that waited for it would outlast the test.
  model_->AddFault({FaultAction::Late, kAnyCommand, 1, 0, false, 3600000});
  ASSERT_TRUE(Send(BootReport(8)));
  // The host lives on in the fixture, so what the destructor reports can be checked afterwards.
  model_.reset();
  EXPECT_EQ(host_.Events(), std::vector<std::string>{"leave"});
  EXPECT_TRUE(host_.Inputs().empty());
}

TEST_F(ModelTest, ApplicationModeStreamsControllerReportsThatAreNoReplies) {
  ReceiverConfig config;
  config.unrelated_input_interval_ms = 2;
  config.reenumerate_delay_ms = 5;
  Make(config);
  // Waiting for five inputs first proves that the stream runs before a command is mixed into it.
  ASSERT_TRUE(host_.WaitForInputs(5, 5000));
  ASSERT_TRUE(Send(AppReport(257, 8, 8)));
  size_t replies = 0;
  for (const auto& input : host_.Inputs()) {
    ASSERT_EQ(input.size(), 65u);
    // The first byte tells the two kinds apart: 0x02 for a reply, 0x01 for the controller stream.
    if (input[0] == 0x02) {
      ++replies;
    } else {
      EXPECT_EQ(input[0], 0x01);
    }
  }
  EXPECT_EQ(replies, 1u);

  // The boot loader carries no controller: the stream stops.
  ASSERT_TRUE(Send(AppReport(12)));
  ASSERT_TRUE(model_->WaitForBus(ReceiverMode::Boot, 5000));
  // Counted once the boot loader is on the bus. The 30 ms that follow would hold about 15 more
  // reports at 2 ms each if the stream were still running.
  const size_t count = host_.Inputs().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(host_.Inputs().size(), count);
}

TEST_F(ModelTest, UsbPacingTakesAMillisecondPerReportEachWay) {
  ReceiverConfig config = BootConfig();
  config.usb_pacing = true;
  Make(config);
  const long long ms = ElapsedMs([&] {
    // A failing ASSERT leaves the lambda and not the test, so the checks after it still run.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Send(BootReport(8)));
    ASSERT_TRUE(host_.WaitForInputs(20, 5000));
  });
  // 20 reports out and 20 in, one frame apart in each direction; the first
  // report takes the frame already under way.
  EXPECT_GE(ms, 19);
  EXPECT_EQ(AnsweredCodes(), std::vector<uint16_t>(20, 8));
}

}  // namespace
