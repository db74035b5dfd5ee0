// How the dialog ends, and what it says, at the edges of the write: keys
// and closes during it, a receiver that comes back in its boot loader or
// ignores its restart after it, and another updater letting the receiver
// go. The user acts through the headless toolkit's own paths (keys, the
// close box, the boxes' answers); each case reads what happened, in order,
// from the window's record of events and the receiver's.
#include <gtest/gtest.h>

#include "platform/update_lock.h"
#include "ui/lang.h"
#include "common/update_fixture.h"

namespace {

constexpr uint32_t kZone = 0x4000;
constexpr uint32_t kRegion = 0x2000;
const std::u16string kSuccess = u"\n Firmware upgraded! \n";

using Kind = HeadlessEvent::Kind;

int IndexOf(const std::vector<HeadlessEvent>& events,
            const std::function<bool(const HeadlessEvent&)>& match, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i) {
    if (match(events[i])) return static_cast<int>(i);
  }
  return -1;
}

std::function<bool(const HeadlessEvent&)> Hint(int offset) {
  return [offset](const HeadlessEvent& e) {
    return e.kind == Kind::Text && e.control_id == IDC_HINT && e.text == En(offset);
  };
}
std::function<bool(const HeadlessEvent&)> Box(const std::u16string& text) {
  return [text](const HeadlessEvent& e) { return e.kind == Kind::MessageBox && e.text == text; };
}
std::function<bool(const HeadlessEvent&)> Is(Kind kind, int value = -1) {
  return [kind, value](const HeadlessEvent& e) {
    return e.kind == kind && (value < 0 || e.value == value);
  };
}
std::function<bool(const HeadlessEvent&)> ButtonOn() {
  return [](const HeadlessEvent& e) {
    return e.kind == Kind::Enable && e.control_id == IDC_USB_UPDATE && e.value == 1;
  };
}

// During the write: Escape and Enter do nothing; the close box asks, and
// its default answer (Cancel) goes on; a stop confirmed ends after the
// current block and the window stays, saying where the receiver waits,
// until it is closed again.
TEST(DialogWriteCloses, KeysDoNothingAndTheCloseAsks) {
  enum class Act { Keys, CloseGoOn, CloseStop };
  struct Case {
    const char* name;
    Act act;
  };
  const Case cases[] = {
      {"Escape and Enter", Act::Keys},
      {"the close box, its default answer", Act::CloseGoOn},
      {"the close box, the stop confirmed", Act::CloseStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DialogHarness h;
    ReceiverConfig config = TestReceiver();
    config.usb_pacing = true;  // so that the acts find the write running
    ReceiverModel& receiver = h.AddReceiver(config);
    const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kRegion);
    const std::u16string path = WriteDat(dir, "new.dat", dat);
    h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) {
      return FileDialogResult{kIdOk, path};
    });
    h.toolkit.SetMessageBoxAnswer([&](const MessageBoxCall& m) {
      if (m.text != En(kTextStopQuestion)) return kIdOk;
      return c.act == Act::CloseStop ? kIdOk : kIdCancel;
    });
    ASSERT_NO_FATAL_FAILURE(h.Start());
    h.window->Click(IDC_USB_UPDATE);
    ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
      return s.Control(IDC_PROGRESS).position > 0;
    }));
    if (c.act == Act::Keys) {
      h.window->PressEscape();
      h.window->PressEnter();
    } else {
      h.window->CloseBox();
    }
    ASSERT_TRUE(h.WaitForUpdateEnd());
    ASSERT_TRUE(h.window->Sync());
    // The window is still open: the acts during the write ended nothing.
    EXPECT_FALSE(h.State().ended);
    h.window->CloseBox();
    ASSERT_TRUE(h.window->WaitUntilEnded(kWait));
    h.ui.join();

    const auto events = h.window->Events();
    const int writing = IndexOf(events, Hint(kTextWriting));
    const int acted = IndexOf(events, c.act == Act::Keys ? Is(Kind::Cancel) : Is(Kind::Close));
    const int question = IndexOf(events, Box(En(kTextStopQuestion)));
    const int success = IndexOf(events, Box(kSuccess));
    ASSERT_GE(writing, 0);
    EXPECT_GT(acted, writing);
    if (c.act == Act::Keys) {
      EXPECT_GT(IndexOf(events, Is(Kind::Ok)), acted);
      EXPECT_EQ(question, -1);
    } else {
      ASSERT_GT(question, acted);
      EXPECT_EQ(events[question].value, static_cast<int>(MessageBoxButtons::OkCancelDefaultCancel));
    }
    const int second_close = IndexOf(events, Is(Kind::Close), static_cast<size_t>(acted) + 1);
    ASSERT_GE(second_close, 0);
    if (c.act == Act::CloseStop) {
      // Stopped after a block: where it waits, the button on, no success.
      const int said = IndexOf(events, Hint(kTextStoppedRetry), question);
      EXPECT_GT(said, question);
      EXPECT_GT(IndexOf(events, ButtonOn(), said), said);
      EXPECT_LT(said, second_close);
      EXPECT_EQ(success, -1);
      EXPECT_EQ(receiver.Mode(), ReceiverMode::Boot);
      EXPECT_FALSE(receiver.UpdateVerified());
    } else {
      EXPECT_GT(success, acted);
      EXPECT_LT(success, second_close);
      EXPECT_TRUE(receiver.UpdateVerified());
    }
    // Only the second close, after the update, ends the window.
    EXPECT_EQ(IndexOf(events, Is(Kind::Ended)), static_cast<int>(events.size()) - 1);
    EXPECT_GT(static_cast<int>(events.size()) - 1, second_close);
    EXPECT_EQ(h.result, kIdCancel);
    EXPECT_EQ(receiver.Erases(), 1u);
    h.dlg.reset();
  }
}

// After a write: a receiver that comes back in its boot loader, or that
// ignores its restart, is said to wait there, with the button on; its file
// is asked for again only on a click.
TEST(DialogAfterTheWrite, AReceiverLeftInItsBootLoaderWaitsForAClick) {
  struct Case {
    const char* name;
    ReceiverFault fault;
    int hint;
  };
  const Case cases[] = {
      {"back in its boot loader",
       ReceiverFault{.action = FaultAction::Disappear, .code = CMD_RESET, .times = 1,
                     .delay_ms = 100},
       kTextBackInBootLoader},
      {"the restart ignored", ReceiverFault{.action = FaultAction::Silent, .code = CMD_RESET},
       kTextIgnoredRestart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DialogHarness h;
    ReceiverModel& receiver = h.AddReceiver(TestReceiver());
    receiver.AddFault(c.fault);
    const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kRegion);
    const std::u16string path = WriteDat(dir, "new.dat", dat);
    int files = 0;
    h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) {
      // The first: the update; any later one is cancelled.
      return ++files == 1 ? FileDialogResult{kIdOk, path} : FileDialogResult{};
    });
    ASSERT_NO_FATAL_FAILURE(h.Start([](CUpdateDlg& dlg) { dlg.SetWaits(3000, 600); }));
    h.window->Click(IDC_USB_UPDATE);
    ASSERT_TRUE(h.WaitFor([&](const HeadlessWindowState& s) {
      return s.Control(IDC_HINT).text == En(c.hint);
    }));
    ASSERT_TRUE(h.window->Sync());
    h.window->Click(IDC_USB_UPDATE);
    ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) { return s.file_dialogs == 2; }));
    ASSERT_TRUE(h.WaitForUpdateEnd(2));

    const auto events = h.window->Events();
    const int success = IndexOf(events, Box(kSuccess));
    const int said = IndexOf(events, Hint(c.hint));
    const int first_file = IndexOf(events, Is(Kind::FileDialog));
    const int click = IndexOf(events, Is(Kind::Click), static_cast<size_t>(said));
    const int second_file = IndexOf(events, Is(Kind::FileDialog), static_cast<size_t>(first_file) + 1);
    ASSERT_GT(success, first_file);
    ASSERT_GT(said, success);
    // Said with the button on and the success label hidden.
    const int on = IndexOf(events, ButtonOn(), static_cast<size_t>(said));
    EXPECT_GT(on, said);
    EXPECT_LT(on, click);
    EXPECT_GT(IndexOf(events, [](const HeadlessEvent& e) {
      return e.kind == Kind::Show && e.control_id == IDC_STATIC && e.value == 0;
    }, static_cast<size_t>(success)), success);
    // No file dialog by itself: the second comes after the click.
    EXPECT_GT(click, said);
    EXPECT_GT(second_file, click);
    EXPECT_EQ(receiver.Erases(), 1u);
    EXPECT_EQ(receiver.Mode(), ReceiverMode::Boot);
  }
}

// The busy hint follows the other updater: once it lets the receiver go,
// the dialog offers the update, with no device change to tell it.
TEST(DialogBusy, TheHintClearsOnceTheOtherUpdaterHasEnded) {
  ProcessUpdateLocks locks;
  UpdateLockHold other = locks.TryLock("sim").hold;
  ASSERT_NE(other, nullptr);
  DialogHarness h;
  h.AddReceiver(TestReceiver());
  ASSERT_NO_FATAL_FAILURE(h.Start([&](CUpdateDlg& dlg) {
    dlg.UseUpdateLocks(&locks, [](const std::u16string&) { return std::string("sim"); });
  }));
  ASSERT_TRUE(h.window->Sync());
  const size_t before_release = h.window->Events().size();
  other.reset();
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return s.Control(IDC_USB_UPDATE).enabled;
  }));

  const auto events = h.window->Events();
  const int busy = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == Kind::Text && e.control_id == IDC_HINT && e.text.find(u"Another program") == 0;
  });
  ASSERT_GE(busy, 0);
  EXPECT_LT(busy, static_cast<int>(before_release));
  // Nothing offered while it was held; then the instructions and the button.
  EXPECT_EQ(IndexOf(events, ButtonOn()), IndexOf(events, ButtonOn(), before_release));
  const int hint = IndexOf(events, Hint(kTextHint), before_release);
  EXPECT_GE(hint, static_cast<int>(before_release));
  EXPECT_GT(IndexOf(events, ButtonOn(), before_release), hint);
  EXPECT_EQ(h.trace.Count("receiver held by process " + std::to_string(CurrentProcessId()) + "\n"),
            1u);
}

}  // namespace
