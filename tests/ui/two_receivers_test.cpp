// The dialog with two receivers on one bus: a click switches and writes the
// receiver the window shows, and the dialog follows that one by its port
// through its boot loader and back; another waiting in its boot loader is
// told in the hint and left alone until the update after this one. Judged
// by each receiver's record of commands and the window's record of hints.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "common/sim_ports.h"
#include "common/update_fixture.h"
#include "ui/lang.h"

namespace {

using Kind = HeadlessEvent::Kind;

// The hint's texts in order, as offsets (-1: a text of no offset).
std::vector<int> Hints(const std::vector<HeadlessEvent>& events) {
  std::vector<int> out;
  for (const HeadlessEvent& e : events) {
    if (e.kind != Kind::Text || e.control_id != IDC_HINT) continue;
    int offset = -1;
    for (int o : {kTextHint, kTextInBootLoader, kTextWriting, kTextOtherWaits,
                  kTextStoppedRetry, kTextBackInBootLoader, kTextIgnoredRestart}) {
      if (e.text == En(o)) offset = o;
    }
    out.push_back(offset);
  }
  return out;
}

int Position(const std::vector<int>& hints, int offset, size_t from = 0) {
  const auto it = std::find(hints.begin() + static_cast<long>(std::min(from, hints.size())),
                            hints.end(), offset);
  return it == hints.end() ? -1 : static_cast<int>(it - hints.begin());
}

size_t Count(const std::vector<uint16_t>& codes, uint16_t code) {
  return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

void FollowPorts(CUpdateDlg& dlg) { dlg.UseUpdateLocks(nullptr, &SimPortOf); }

// The first receiver is shown and updated; the second, in its boot loader
// from the start or arriving there while the first is written, is said to
// wait, is sent nothing, and is the one the next click updates.
TEST(DialogTwoReceivers, TheShownOneIsUpdatedAndTheOtherWaitsForTheNextClick) {
  struct Case {
    const char* name;
    bool other_from_start;
  } cases[] = {
      {"the other in its boot loader from the start", true},
      {"the other arriving in its boot loader during the first update", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DialogHarness h;
    ReceiverModel& first = h.AddReceiver(TestReceiver());
    ReceiverModel* other = nullptr;
    if (c.other_from_start) other = &h.AddReceiver(TestReceiver(ReceiverMode::Boot));
    const std::u16string path = WriteDat(dir, "new.dat", MakeDat(0xD7, 0x600A, kZone, kRegion));
    h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) {
      return FileDialogResult{kIdOk, path};
    });
    h.toolkit.SetMessageBoxAnswer([&](const MessageBoxCall&) {
      // The first receiver waits in its boot loader for its confirmation.
      if (other == nullptr) other = &h.AddReceiver(TestReceiver(ReceiverMode::Boot));
      return kIdOk;
    });
    ASSERT_NO_FATAL_FAILURE(h.Start(FollowPorts));
    h.window->Click(IDC_USB_UPDATE);
    ASSERT_TRUE(h.WaitForUpdateEnd(1));
    ASSERT_TRUE(first.WaitForBus(ReceiverMode::Application, 20000));
    // Back, the first hands the window over to the one that waits.
    ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
      return s.Control(IDC_HINT).text == En(kTextInBootLoader) &&
             s.Control(IDC_USB_UPDATE).enabled;
    }));
    ASSERT_NE(other, nullptr);
    const std::vector<uint16_t> first_codes = CommandCodes(first.OutputLog());
    EXPECT_EQ(Count(first_codes, CMD_ENTER_BOOT), 1u);
    EXPECT_EQ(Count(first_codes, CMD_ERASE), 1u);
    EXPECT_TRUE(first.UpdateVerified());
    EXPECT_TRUE(other->OutputLog().empty()) << "the waiting receiver was sent commands";
    const std::vector<int> before = Hints(h.window->Events());
    const int told = Position(before, kTextOtherWaits);
    const int handed = Position(before, kTextInBootLoader);
    ASSERT_GE(told, 0) << "the other receiver was never told";
    EXPECT_LT(told, handed);
    EXPECT_EQ(Position(before, kTextOtherWaits, static_cast<size_t>(handed)), -1);

    // The next click updates the one that waited, and nothing more of the first.
    h.window->Click(IDC_USB_UPDATE);
    ASSERT_TRUE(h.WaitForUpdateEnd(2));
    ASSERT_TRUE(other->WaitForBus(ReceiverMode::Application, 20000));
    ASSERT_TRUE(h.window->Sync());
    const std::vector<uint16_t> other_codes = CommandCodes(other->OutputLog());
    EXPECT_EQ(Count(other_codes, CMD_ENTER_BOOT), 0u);
    EXPECT_EQ(Count(other_codes, CMD_ERASE), 1u);
    EXPECT_EQ(Count(other_codes, CMD_RESET), 1u);
    EXPECT_TRUE(other->UpdateVerified());
    EXPECT_EQ(CommandCodes(first.OutputLog()), first_codes);
    const std::vector<int> after = Hints(h.window->Events());
    EXPECT_GT(Position(after, kTextWriting, static_cast<size_t>(handed)), handed);
    EXPECT_EQ(h.EventsOf(Kind::MessageBox).size(), 4u);  // two confirmations, two successes
    h.Stop();
  }
}

// Both in application mode: a second click while the shown one is being
// switched looks at that one again (gone for its restart, it is not
// there), and never switches the other.
TEST(DialogTwoReceivers, ASecondClickDuringTheSwitchSwitchesNoOther) {
  DialogHarness h;
  ReceiverConfig slow = TestReceiver();
  slow.reenumerate_delay_ms = 300;  // so that the second click finds it switching
  ReceiverModel& first = h.AddReceiver(slow);
  ReceiverModel& other = h.AddReceiver(TestReceiver());
  // No file chosen: the first waits in its boot loader.
  ASSERT_NO_FATAL_FAILURE(h.Start(FollowPorts));
  h.window->Click(IDC_USB_UPDATE);
  h.window->Click(IDC_USB_UPDATE);
  ASSERT_TRUE(h.WaitForUpdateEnd(1));
  ASSERT_TRUE(h.window->Sync());
  EXPECT_EQ(Count(CommandCodes(first.OutputLog()), CMD_ENTER_BOOT), 1u);
  EXPECT_TRUE(other.OutputLog().empty()) << "the other receiver was sent commands";
  EXPECT_EQ(first.Mode(), ReceiverMode::Boot);
  EXPECT_EQ(other.Mode(), ReceiverMode::Application);
  const std::vector<int> hints = Hints(h.window->Events());
  ASSERT_FALSE(hints.empty());
  EXPECT_EQ(hints.back(), kTextInBootLoader);
  EXPECT_EQ(h.toolkit.ThreadsStarted(), 1u);
}

// The one that waited is unplugged before its turn: the window shows the
// first again, whose next click switches it, never a receiver not there.
TEST(DialogTwoReceivers, TheOneWaitingUnpluggedTheWindowShowsTheFirstAgain) {
  TempDir dir;
  DialogHarness h;
  ReceiverModel& first = h.AddReceiver(TestReceiver());
  ReceiverModel& other = h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  const std::u16string path = WriteDat(dir, "new.dat", MakeDat(0xD7, 0x600A, kZone, kRegion));
  std::atomic<int> files{0};
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) {
    // The second time: no file, the first then waits in its boot loader.
    return ++files == 1 ? FileDialogResult{kIdOk, path} : FileDialogResult{kIdCancel, u""};
  });
  h.toolkit.SetMessageBoxAnswer([](const MessageBoxCall&) { return kIdOk; });
  ASSERT_NO_FATAL_FAILURE(h.Start(FollowPorts));
  h.window->Click(IDC_USB_UPDATE);
  ASSERT_TRUE(h.WaitForUpdateEnd(1));
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return s.Control(IDC_HINT).text == En(kTextInBootLoader) && s.Control(IDC_USB_UPDATE).enabled;
  }));
  other.Unplug();
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return s.Control(IDC_HINT).text == En(kTextHint) && s.Control(IDC_USB_UPDATE).enabled;
  }));
  h.window->Click(IDC_USB_UPDATE);
  ASSERT_TRUE(h.WaitForUpdateEnd(2));
  ASSERT_TRUE(h.window->Sync());
  EXPECT_EQ(Count(CommandCodes(first.OutputLog()), CMD_ENTER_BOOT), 2u);
  EXPECT_TRUE(other.OutputLog().empty());
  const std::vector<int> hints = Hints(h.window->Events());
  const int handed = Position(hints, kTextInBootLoader);
  ASSERT_GE(handed, 0);
  ASSERT_GT(hints.size(), static_cast<size_t>(handed) + 1);
  EXPECT_EQ(hints[static_cast<size_t>(handed) + 1], kTextHint);
  EXPECT_EQ(hints.back(), kTextInBootLoader);  // the first, its file not chosen
}

}  // namespace
