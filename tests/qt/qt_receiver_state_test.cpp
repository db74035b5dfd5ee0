// The dialog on Qt tells of a receiver this user may not open, through the
// real widgets and the simulated receiver: the case plays the user, then
// reads what the user saw from the log of the dialog's changes, in order.
// (The receiver found in its boot loader, Enter on the button, keys and
// closes during the write and the receiver left in its boot loader after it
// are rows of the dialog's scenarios, qt_scenarios_test.cpp.)
#include <QCloseEvent>
#include <QDir>

#include "qt_fixture.h"

namespace {

class QtReceiverStateTest : public InTempDir {};

QString Hint(int offset) { return AsLabel(En(offset)); }

// The entries of the log as (kind, text) lines, for a readable failure.
std::string Dump(const ControlLog& log) {
  std::string out;
  for (const auto& e : log.Entries()) {
    const char* kind = e.kind == ControlLog::Kind::Button ? "button"
                       : e.kind == ControlLog::Kind::Label ? "label"
                       : e.kind == ControlLog::Kind::Box   ? "box"
                                                           : "hint";
    out += std::string(kind) + (e.button_enabled ? " [on] " : " [off] ") +
           e.text.toStdString() + "\n";
  }
  return out;
}

// A receiver whose node this user may not open: the hint says so, once,
// with the fix, while other devices come and go; given the rights and
// plugged in again, it is the receiver as usual.
TEST_F(QtReceiverStateTest, ReceiverThatCannotBeOpenedIsSaidOnceWithTheFix) {
  QtDialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  const std::u16string path = h.bus.ReceiverInterface(receiver)->path;
  SimDeviceFaults denied;
  denied.permission_denied = true;
  h.bus.SetDeviceFaults(path, denied);
  SimHidBus::DeviceId other = 0;

  ScriptedUser user;
  user.Then("the dialog", [&] { return h.Widget() != nullptr && h.Widget()->isVisible(); },
            [&] { other = h.bus.AddDevice(SimDeviceInfo{u"\\\\?\\hid#other", 0x1234, 0x5678}); })
      .Then("another device's arrival handled",
            [&] { return h.trace.Count("My Device not detected.\n") >= 2; },
            [&] {
              h.bus.RemoveDevice(other);
              h.bus.SetDeviceFaults(path, SimDeviceFaults{});
              receiver.Unplug();
              receiver.PlugIn();
            })
      .Then("the receiver", [&] { return h.ButtonEnabled(); },
            [&] { QTest::keyClick(h.Widget(), Qt::Key_Escape); });

  EXPECT_EQ(h.Run(user), kIdCancel);
  ASSERT_TRUE(user.Finished()) << user.Failure();
  EXPECT_EQ(h.log.Hints(), (QStringList{Hint(kTextHint), Hint(kTextNoAccess), Hint(kTextHint)}))
      << Dump(h.log);
  // The button stayed off until the receiver could be opened.
  const int fixed = h.log.Find([&](const auto& e) {
    return e.kind == ControlLog::Kind::Hint && e.text == Hint(kTextHint);
  }, 1);
  ASSERT_GE(fixed, 0);
  for (int i = 0; i < fixed; ++i) EXPECT_FALSE(h.log.Entries()[static_cast<size_t>(i)].button_enabled);
  EXPECT_EQ(h.trace.Count("no access to " + Utf16ToUtf8(path) + "\n"), 1u);
  EXPECT_EQ(receiver.Mode(), ReceiverMode::Application);
}

}  // namespace
