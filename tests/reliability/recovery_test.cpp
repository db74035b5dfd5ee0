// Recovery through the dialog: wherever the receiver disappears or fails
// during an update, the user plugs it in again (it comes back in its boot
// loader once it was erased, in application mode otherwise) and the same
// dialog, still open, takes it through a whole update to the success.
#include <gtest/gtest.h>

#include "protocol/transactions.h"
#include "common/update_fixture.h"

namespace {

size_t Successes(const HeadlessToolkit& toolkit) {
  size_t n = 0;
  for (const auto& m : toolkit.MessageBoxes()) n += m.text == kSuccess;
  return n;
}

TEST(Recovery, DialogUpdatesTheReceiverAgainAfterEveryFailure) {
  struct Case {
    const char* name;
    ReceiverFault fault;
    bool erased;
  } cases[] = {
      {"zone query unanswered", {FaultAction::Silent, CMD_GET_ZONE_INFO, 1, 0, false, 0, 0}, false},
      {"gone at the erase", {FaultAction::Disappear, CMD_ERASE, 1, 0, false, 0, 0}, false},
      {"erase answered wrongly", {FaultAction::WrongCmdParams, CMD_ERASE, 1, 0, false, 0, 3}, true},
      {"gone at the first block", {FaultAction::Disappear, CMD_WRITE_FLASH, 1, 0, false, 0, 0},
       true},
      {"gone at a middle block",
       {FaultAction::Disappear, CMD_WRITE_FLASH, kBlocks / 2, 0, false, 0, 0}, true},
      {"gone at the last block",
       {FaultAction::Disappear, CMD_WRITE_FLASH, kBlocks, 0, false, 0, 0}, true},
      {"gone at the finish", {FaultAction::Disappear, CMD_WRITE_FINISH, 1, 0, false, 0, 0}, true},
      {"CRC differs", {FaultAction::CorruptCrc, CMD_CHECK_CRC, 1, 0, false, 0, 0}, true},
      {"gone at the CRC check", {FaultAction::Disappear, CMD_CHECK_CRC, 1, 0, false, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DialogHarness h;
    ReceiverModel& receiver = h.AddReceiver(TestReceiver(ReceiverMode::Application));
    receiver.AddFault(c.fault);
    const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kRegion);
    const std::u16string path = WriteDat(dir, "fw.dat", dat);
    h.toolkit.SetFileDialogAnswer(
        [&](const FileDialogRequest&) { return FileDialogResult{kIdOk, path}; });
    ASSERT_NO_FATAL_FAILURE(h.Start([](CUpdateDlg& dlg) { dlg.Session().erase_wait_limit_ms = 300; }));
    ASSERT_TRUE(h.Control(IDC_USB_UPDATE).enabled);
    h.window->Click(IDC_USB_UPDATE);
    ASSERT_TRUE(h.WaitForUpdateEnd(1));
    EXPECT_EQ(Successes(h.toolkit), 0u);
    EXPECT_EQ(receiver.Erases() > 0, c.erased);

    receiver.ClearFaults();
    receiver.Unplug();
    receiver.PlugIn();
    // A receiver that checked the image itself (only its answer was bad)
    // starts it; one erased and not verified stays in its boot loader.
    EXPECT_EQ(receiver.Mode(), c.erased && !receiver.UpdateVerified() ? ReceiverMode::Boot
                                                                       : ReceiverMode::Application);
    if (receiver.Mode() == ReceiverMode::Application) {
      ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
        return s.Control(IDC_USB_UPDATE).enabled;
      }));
      h.window->Click(IDC_USB_UPDATE);
    }
    ASSERT_TRUE(h.WaitForUpdateEnd(2));
    EXPECT_EQ(Successes(h.toolkit), 1u);
    EXPECT_TRUE(receiver.UpdateVerified());
    const std::vector<uint8_t> zone = receiver.Zone();
    EXPECT_TRUE(std::equal(dat.image.begin() + kZone, dat.image.end(), zone.begin()));
    // Back in application mode with the new version, the button on again.
    ASSERT_TRUE(receiver.WaitForBus(ReceiverMode::Application, 10000));
    ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
      return s.Control(IDC_USB_UPDATE).enabled;
    }));
    EXPECT_EQ(h.OnUi<uint32_t>([&] { return h.dlg->Session().AppVersion(); }), 0xD7u);
    EXPECT_EQ(h.State().thread_violations, 0u);
  }
}

}  // namespace
