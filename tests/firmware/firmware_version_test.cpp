// The version word as every front end reads it, and the version rules the
// command line applies before it touches a receiver.
#include <gtest/gtest.h>

#include "firmware/firmware_version.h"

namespace {

TEST(FirmwareVersion, TextsAreHundredthsAndBetaInEitherForm) {
  const struct {
    uint32_t word;
    const char* text;
    const char* compact;
  } cases[] = {
      {0x000000D7, "2.15", "2.15"},
      {0x000300D7, "2.15 beta 3", "2.15 beta3"},
      {0x00000000, "0.00", "0.00"},
      {0x00000005, "0.05", "0.05"},
      {0x00000064, "1.00", "1.00"},
      {0x0000FFFF, "655.35", "655.35"},
      // A file's header keeps all 16 upper bits as its beta.
      {0xFFFF0064, "1.00 beta 65535", "1.00 beta65535"},
      // The boot loader's unknown version has a text like any other word.
      {VERSION_NONE, "231.30 beta 23130", "231.30 beta23130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirmwareVersion(c.word).Text(), c.text) << std::hex << c.word;
    EXPECT_EQ(FirmwareVersion(c.word).CompactText(), c.compact) << std::hex << c.word;
  }
  EXPECT_EQ(VersionText(0x000300D7), "2.15 beta 3");
}

TEST(FirmwareVersion, ReceiverWordLosesBit31AndNothingElse) {
  EXPECT_EQ(FirmwareVersion::OfReceiver(0x800300D7).Word(), 0x000300D7u);
  EXPECT_EQ(FirmwareVersion::OfReceiver(0x7FFFFFFF).Word(), 0x7FFFFFFFu);
  // What a receiver running a file with bit 31 set reports back.
  EXPECT_EQ(FirmwareVersion(0xFFFF0064).ReportedWord(), 0x7FFF0064u);
  EXPECT_FALSE(FirmwareVersion(VERSION_NONE).Known());
  EXPECT_TRUE(FirmwareVersion(0).Known());
}

TEST(FirmwareVersion, CompareOrdersByNumberThenBetasBeforeTheRelease) {
  const struct {
    uint32_t a, b;
    int order;
  } cases[] = {
      {0x000000D7, 0x000000D2, 1},   // 2.15 after 2.10
      {0x000000D2, 0x000000D7, -1},
      {0x000000D7, 0x000000D7, 0},
      {0x000300D7, 0x000000D7, -1},  // 2.15 beta 3 before 2.15
      {0x000300D7, 0x000200D7, 1},   // beta 3 after beta 2
      {0x000300D7, 0x000000D2, 1},   // any beta of 2.15 after 2.10
      {0x00FF00D2, 0x000100D7, -1},  // the number first, the beta second
      // Bit 31 is no part of the version: a file's word equals what the
      // receiver reports after taking it.
      {0x800300D7, 0x000300D7, 0},
      {0xFFFF00D7, 0x000000D7, -1},  // beta 32767 is still a beta
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirmwareVersion(c.a).Compare(FirmwareVersion(c.b)), c.order)
        << std::hex << c.a << " vs " << c.b;
  }
}

TEST(VersionRules, DecisionForEveryOrderAndOption) {
  using D = VersionDecision;
  const FirmwareVersion v210(0x000000D2), v215(0x000000D7);
  const struct {
    FirmwareVersion file;
    std::optional<FirmwareVersion> device;
    VersionRules rules;  // yes, allow-older, allow-reinstall, all
    VersionDecision decision;
  } cases[] = {
      // Newer, or a receiver in its boot loader: written, whatever is given.
      {v215, v210, {}, D::Write},
      {v215, v210, {true, false, false, true}, D::Write},
      {v210, std::nullopt, {true, false, false, false}, D::Write},
      {v215, std::nullopt, {true, false, false, true}, D::Write},
      // Older.
      {v210, v215, {}, D::WriteOlder},
      {v210, v215, {false, true, false, false}, D::WriteOlder},
      {v210, v215, {true, false, false, false}, D::RefuseOlder},
      {v210, v215, {true, false, true, false}, D::RefuseOlder},
      {v210, v215, {true, false, false, true}, D::RefuseOlder},  // --all skips only the same
      {v210, v215, {true, true, false, false}, D::WriteOlder},
      // The same.
      {v215, v215, {}, D::WriteSame},
      {v215, v215, {false, false, false, true}, D::WriteSame},
      {v215, v215, {true, false, false, false}, D::RefuseSame},
      {v215, v215, {true, true, false, false}, D::RefuseSame},
      {v215, v215, {true, false, false, true}, D::SkipUpToDate},
      {v215, v215, {true, false, true, false}, D::WriteSame},
      {v215, v215, {true, false, true, true}, D::WriteSame},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(DecideVersion(c.file, c.device, c.rules), c.decision) << "case " << i;
  }
}

}  // namespace
