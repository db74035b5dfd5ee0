// GetLangString: the bank follows the user's interface language, asked anew
// on every call; only Chinese (PRC) gets the Chinese texts.
#include <gtest/gtest.h>

#include "firmware/firmware_file.h"
#include "ui/lang.h"
#include "common/update_fixture.h"

namespace {

// Pairs an interface language id with the bank expected for it. In a Windows language id the low
// ten bits are the primary language and the bits above them the region: 0x0804 is primary 0x04
// with region 2, 0x0404 the same primary with region 1.
struct LanguageCase {
  uint16_t language;
  bool chinese;
};

class LangStringTest : public ::testing::TestWithParam<LanguageCase> {};

// Five of the ids share the primary language 0x04 and only 0x0804 expects Chinese, so a choice
// made from the low ten bits alone would fail here.
TEST_P(LangStringTest, ChoosesTheBankByTheWholeLanguageId) {
  SimHidBus bus;
  HeadlessToolkit toolkit;
  toolkit.SetUiLanguage(GetParam().language);
  CUpdateDlg dlg(bus, toolkit);
  // The expected text comes from the bank helpers, so the loop below proves which bank was chosen,
  // not how its texts are worded.
  const auto expected = [&](int offset) { return GetParam().chinese ? Zh(offset) : En(offset); };
  for (int offset : {kTextFileType, kTextUpgraded, kTextNewFirmware, kTextTitle, kTextUsbUpdate,
                     kTextHint, kTextCurrentIs, kTextVersionUnknown, kTextInBootLoader,
                     kTextStoppedReplug, kTextStoppedRetry, kTextClosesAfterUpdate,
                     kTextNoAccess, kTextBusy, kTextWriting, kTextStopQuestion,
                     kTextBackInBootLoader, kTextIgnoredRestart, kTextOtherWaits, kTextNoLock}) {
    EXPECT_EQ(dlg.GetLangString(offset), expected(offset)) << offset;
  }
  // The title is the same in both banks, so no case distinction is needed. Literals here and in
  // the next check pin the wording itself.
  EXPECT_EQ(dlg.GetLangString(kTextTitle), u"Vantrel Update v2.15");
  EXPECT_EQ(dlg.GetLangString(kTextUpgraded),
            GetParam().chinese ? u"升级成功。" : u"Firmware upgraded!");
  // Slots no operation shows, and offsets outside the bank, give nothing.
  for (int offset : {0, 1, 2, 23, -1}) {
    EXPECT_EQ(dlg.GetLangString(offset), u"") << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, LangStringTest,
                         ::testing::Values(LanguageCase{0x0804, true},   // Chinese (PRC)
                                           LanguageCase{0x0404, false},  // Chinese (Taiwan)
                                           LanguageCase{0x0C04, false},  // Chinese (Hong Kong)
                                           LanguageCase{0x1004, false},  // Chinese (Singapore)
                                           LanguageCase{0x0409, false},  // English (US)
                                           LanguageCase{0x0004, false},  // Chinese, no region
                                           LanguageCase{0x0000, false}));

// One dialog object serves all three calls, and it is built before a language is set. A bank fixed
// at construction or at the first call would fail the second check.
TEST(LangString, AsksTheLanguageOnEveryCall) {
  SimHidBus bus;
  HeadlessToolkit toolkit;
  CUpdateDlg dlg(bus, toolkit);
  toolkit.SetUiLanguage(0x0409);
  EXPECT_EQ(dlg.GetLangString(kTextUsbUpdate), u"USB Update");
  toolkit.SetUiLanguage(0x0804);
  EXPECT_EQ(dlg.GetLangString(kTextUsbUpdate), u"USB 升级");
  // Going back to English catches a bank that is kept once Chinese has been chosen.
  toolkit.SetUiLanguage(0x0409);
  EXPECT_EQ(dlg.GetLangString(kTextUsbUpdate), u"USB Update");
}

// The fixed texts built around the table's texts.
TEST(FixedTexts, ConfirmationUsesOneOfFourFormats) {
  // The low 16 bits hold the version times 100 and the high 16 bits the beta number, left out when
  // zero. 0x000300D7 has 0xD7 = 215, giving 2.15, and 3, giving beta3. 0x5A5A5A5B differs by one
  // from the value shown as unknown and is formatted as a number: 0x5A5B = 23131 gives 231.31.
  const struct {
    uint32_t file_version, device_version;
    std::u16string english;
  } cases[] = {
      {0x000300D7, 0x000000D2, u"New firmware 2.15 beta3 and current is 2.10\n"},
      {0x000000D7, 0x000100D2, u"New firmware 2.15 and current is 2.10 beta1\n"},
      {0x000200D7, 0x000400D2, u"New firmware 2.15 beta2 and current is 2.10 beta4\n"},
      {0x000000D7, 0x000000D2, u"New firmware 2.15 and current is 2.10\n"},
      // Never read (seen only in the boot loader): not a version at all.
      {0x00000000, 0x5A5A5A5A, u"New firmware 0.00 and current is unknown (boot loader)\n"},
      {0x000300D7, 0x5A5A5A5A, u"New firmware 2.15 beta3 and current is unknown (boot loader)\n"},
      {0x000000D7, 0x5A5A5A5B, u"New firmware 2.15 and current is 231.31 beta23130\n"},
      {0xFFFF0064, 0x00000005, u"New firmware 1.00 beta65535 and current is 0.05\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatVersionConfirmation(En(kTextNewFirmware), c.file_version, En(kTextCurrentIs),
                                        c.device_version, En(kTextVersionUnknown)),
              c.english);
  }
  EXPECT_EQ(FormatVersionConfirmation(Zh(kTextNewFirmware), 0x000300D7, Zh(kTextCurrentIs),
                                      0x000000D2, Zh(kTextVersionUnknown)),
            u"升级新固件 2.15 beta3 当前版本为 2.10\n");
  // The unknown text replaces the whole device version, beta part included.
  EXPECT_EQ(FormatVersionConfirmation(Zh(kTextNewFirmware), 0x000000D7, Zh(kTextCurrentIs),
                                      VERSION_NONE, Zh(kTextVersionUnknown)),
            u"升级新固件 2.15 当前版本为 未知（引导程序）\n");
}

// The same newline and space go on each side of the text in either language. The update run in
// Chinese expects this exact string in its second message box.
TEST(FixedTexts, SuccessMessageFramesText4) {
  EXPECT_EQ(FormatSuccessMessage(En(kTextUpgraded)), u"\n Firmware upgraded! \n");
  EXPECT_EQ(FormatSuccessMessage(Zh(kTextUpgraded)), u"\n 升级成功。 \n");
}

}  // namespace
