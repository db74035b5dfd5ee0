// Another updater letting the receiver go: the dialog follows it with no
// device change to tell it. (The keys and closes during the write and the
// receiver left in its boot loader after it are rows of the dialog's
// scenarios, common/dialog_scenarios.h, played on every toolkit.) Read from
// the window's record of events, in order.
#include <gtest/gtest.h>

#include "platform/update_lock.h"
#include "ui/lang.h"
#include "common/update_fixture.h"

namespace {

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
std::function<bool(const HeadlessEvent&)> ButtonOn() {
  return [](const HeadlessEvent& e) {
    return e.kind == Kind::Enable && e.control_id == IDC_USB_UPDATE && e.value == 1;
  };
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
