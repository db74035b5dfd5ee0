// The dialog on Qt tells where the receiver is and offers a way on, through
// the real widgets and the simulated receiver: a receiver found in its boot
// loader (its version unknown, the window centred and owning the file
// dialog), a file dialog or confirmation cancelled there, Enter on the
// focused button, keys and closes during the write, and a receiver this
// user may not open. Each case plays the user, then reads what the user saw
// from the log of the dialog's changes, in order, and the receiver's state.
#include <QCloseEvent>
#include <QDir>
#include <QScreen>

#include "qt_fixture.h"

namespace {

class QtReceiverStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.Path().string())));
    WriteDat(dir, "receiver.dat", dat);
  }
  void TearDown() override { QDir::setCurrent(QDir::tempPath()); }

  TempDir dir;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, 0x4000, 0x3000);
};

QString Hint(int offset) { return AsLabel(En(offset)); }

// Where the window's frame sits against the middle of its screen's free
// area, in pixels (0, 0 when centred).
QPoint OffCentre(QWidget* window) {
  const QRect area = window->screen()->availableGeometry();
  return window->frameGeometry().center() - area.center();
}

bool Centred(QWidget* window) {
  const QPoint off = OffCentre(window);
  return std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1;
}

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

// A receiver found in its boot loader: the window is on screen, centred,
// and owns the file dialog that comes up by itself; its version reads as
// unknown; a cancel at the file dialog and at the confirmation leaves a
// hint and the button, which asks for a file again.
TEST_F(QtReceiverStateTest, BootLoaderAtStartCancelledTwiceThenWritten) {
  QtDialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  bool shown_centred_owning = false;
  QString confirmation;

  ScriptedUser user;
  user.Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] {
              QFileDialog* files = Modal<QFileDialog>();
              shown_centred_owning = h.Widget()->isVisible() && Centred(h.Widget()) &&
                                     files->parentWidget() == h.Widget();
              files->reject();
            })
      .Then("the button", [&] { return h.ButtonEnabled(); }, [&] { ClickButton(h.Button()); })
      .Then("the file dialog again", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
      .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
            [&] {
              confirmation = Modal<QMessageBox>()->text();
              AnswerBox(QMessageBox::Cancel);
            })
      .Then("the button after the confirmation", [&] { return h.ButtonEnabled(); },
            [&] { ClickButton(h.Button()); })
      .Then("the file dialog a third time", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
      .Then("the confirmation again", [&] { return Modal<QMessageBox>() != nullptr; },
            [&] { AnswerBox(QMessageBox::Ok); })
      .Then("the success message",
            [&] {
              auto* box = Modal<QMessageBox>();
              return box != nullptr && box->standardButtons() == QMessageBox::Ok;
            },
            [&] { AnswerBox(QMessageBox::Ok); })
      .Then("the receiver back", [&] { return h.ButtonEnabled() && h.DoneShown(); },
            [&] { QTest::keyClick(h.Widget(), Qt::Key_Escape); });

  EXPECT_EQ(h.Run(user), kIdCancel);
  ASSERT_TRUE(user.Finished()) << user.Failure();
  EXPECT_TRUE(shown_centred_owning);
  EXPECT_EQ(confirmation, QStringLiteral("New firmware 2.15 and current is unknown (boot loader)\n"));
  // Each cancel: the hint, then the button on; each press: the instructions
  // again and the button off while the worker owns the receiver; the write:
  // not to unplug it, until the CRC check.
  EXPECT_EQ(h.log.Hints(), (QStringList{Hint(kTextHint), Hint(kTextInBootLoader), Hint(kTextHint),
                                        Hint(kTextInBootLoader), Hint(kTextHint), Hint(kTextWriting),
                                        Hint(kTextHint)}))
      << Dump(h.log);
  const int first = h.log.Find([](const auto& e) { return e.kind == ControlLog::Kind::Hint; }, 1);
  ASSERT_GE(first, 0);
  const int on = h.log.Next(ControlLog::Kind::Button, static_cast<size_t>(first));
  ASSERT_GE(on, 0);
  EXPECT_TRUE(h.log.Entries()[static_cast<size_t>(on)].button_enabled);
  EXPECT_EQ(h.log.Entries()[static_cast<size_t>(on)].hint, Hint(kTextInBootLoader));
  EXPECT_TRUE(ZoneHoldsImage(receiver, dat, 0x4000));
  EXPECT_EQ(receiver.Mode(), ReceiverMode::Application);
  EXPECT_EQ(receiver.Erases(), 1u);
}

// Enter on the focused update button presses it (the receiver switches and
// the file dialog comes); Enter ends the dialog only with no button focused.
TEST_F(QtReceiverStateTest, EnterPressesTheFocusedButton) {
  QtDialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  bool button_focused = false;

  ScriptedUser user;
  user.Then("the button", [&] { return h.ButtonEnabled(); },
            [&] {
              QWidget* focus = h.Widget()->focusWidget();
              button_focused = focus == h.Button();
              QTest::keyClick(focus != nullptr ? focus : h.Widget(), Qt::Key_Return);
            })
      .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] { Modal<QFileDialog>()->reject(); })
      .Then("the button for the receiver in its boot loader", [&] { return h.ButtonEnabled(); },
            [&] { QTest::keyClick(h.Widget(), Qt::Key_Escape); });

  EXPECT_EQ(h.Run(user), kIdCancel);
  ASSERT_TRUE(user.Finished()) << user.Failure();
  EXPECT_TRUE(button_focused);
  EXPECT_EQ(receiver.Mode(), ReceiverMode::Boot);
  EXPECT_EQ(receiver.Erases(), 0u);
}

// Keys and closes during the write, through Qt's own event paths: Escape
// and Enter do nothing; the window's close asks, Cancel the default. Going
// on writes the receiver to its end; a confirmed stop ends after the
// current block and leaves the window open, saying where the receiver
// waits, until it is closed again.
TEST_F(QtReceiverStateTest, CloseDuringTheWriteAsksAndKeysDoNothing) {
  struct Case {
    const char* name;
    bool stop;  // the question answered OK; else Enter, its default
  };
  for (const Case c : {Case{"going on", false}, Case{"stopped", true}}) {
    SCOPED_TRACE(c.name);
    QtDialogHarness h;
    ReceiverModel& receiver = h.AddReceiver(TestReceiver());
    bool keyed = false;
    bool open_after_keys = false;
    bool default_cancel = false;
    const auto close_window = [&] {
      QCoreApplication::postEvent(h.Widget(), new QCloseEvent);
    };
    const auto question = [] {
      auto* box = Modal<QMessageBox>();
      return box != nullptr && box->text() == AsLabel(En(kTextStopQuestion)) ? box : nullptr;
    };

    ScriptedUser user;
    user.Then("the button", [&] { return h.ButtonEnabled(); },
              [&] {
                QObject::connect(h.Bar(), &QProgressBar::valueChanged, h.Widget(), [&](int v) {
                  if (v < 20 || keyed) return;
                  keyed = true;
                  QTest::keyClick(h.Widget(), Qt::Key_Escape);
                  QTest::keyClick(h.Widget(), Qt::Key_Return);
                  open_after_keys = h.Widget()->isVisible();
                  close_window();
                });
                ClickButton(h.Button());
              })
        .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
              [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
        .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
              [] { AnswerBox(QMessageBox::Ok); })
        .Then("the question", [&] { return question() != nullptr; },
              [&] {
                QMessageBox* box = question();
                default_cancel = box->defaultButton() == box->button(QMessageBox::Cancel);
                if (c.stop) {
                  AnswerBox(QMessageBox::Ok);
                } else {
                  QTest::keyClick(box, Qt::Key_Return);
                }
              });
    if (c.stop) {
      user.Then("the stop said, the button on", [&] { return h.ButtonEnabled(); }, close_window);
    } else {
      user.Then("the success message",
                [&] {
                  auto* box = Modal<QMessageBox>();
                  return box != nullptr && box->text() == QStringLiteral("\n Firmware upgraded! \n");
                },
                [] { AnswerBox(QMessageBox::Ok); })
          .Then("the receiver back", [&] { return h.ButtonEnabled() && h.DoneShown(); }, close_window);
    }

    EXPECT_EQ(h.Run(user), kIdCancel);
    ASSERT_TRUE(user.Finished()) << user.Failure();
    EXPECT_TRUE(open_after_keys);
    EXPECT_TRUE(default_cancel);
    const QStringList hints = c.stop ? QStringList{Hint(kTextHint), Hint(kTextWriting),
                                                   Hint(kTextStoppedRetry)}
                                     : QStringList{Hint(kTextHint), Hint(kTextWriting), Hint(kTextHint)};
    EXPECT_EQ(h.log.Hints(), hints) << Dump(h.log);
    const int asked = h.log.LastBox(AsLabel(En(kTextStopQuestion)));
    const int success = h.log.LastBox(QStringLiteral("\n Firmware upgraded! \n"));
    ASSERT_GE(asked, 0);
    EXPECT_EQ(receiver.Erases(), 1u);
    if (c.stop) {
      EXPECT_LT(success, 0);
      EXPECT_EQ(receiver.Mode(), ReceiverMode::Boot);
      EXPECT_FALSE(receiver.UpdateVerified());
    } else {
      EXPECT_GT(success, asked);
      EXPECT_TRUE(receiver.UpdateVerified());
    }
  }
}

// After the write, a receiver that comes back in its boot loader or
// ignores its restart: said so, with the button on and the success label
// hidden; no file dialog until the button is pressed.
TEST_F(QtReceiverStateTest, ReceiverLeftInItsBootLoaderAfterTheWriteWaitsForAPress) {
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
    QtDialogHarness h;
    h.before_run = [](CUpdateDlg& dlg) { dlg.SetWaits(3000, 600); };
    ReceiverModel& receiver = h.AddReceiver(TestReceiver());
    receiver.AddFault(c.fault);
    bool no_file_dialog = false;

    ScriptedUser user;
    user.Then("the button", [&] { return h.ButtonEnabled(); }, [&] { ClickButton(h.Button()); })
        .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
              [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
        .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
              [] { AnswerBox(QMessageBox::Ok); })
        .Then("the success message",
              [&] {
                auto* box = Modal<QMessageBox>();
                return box != nullptr && box->standardButtons() == QMessageBox::Ok;
              },
              [] { AnswerBox(QMessageBox::Ok); })
        .Then("the receiver's state said",
              [&] {
                return h.Control<QLabel>(IDC_HINT)->text() == Hint(c.hint) && h.ButtonEnabled();
              },
              [&] {
                no_file_dialog = Modal<QFileDialog>() == nullptr;
                ClickButton(h.Button());
              })
        .Then("the file dialog on the press", [&] { return Modal<QFileDialog>() != nullptr; },
              [&] { Modal<QFileDialog>()->reject(); })
        .Then("the button again", [&] { return h.ButtonEnabled(); },
              [&] { QCoreApplication::postEvent(h.Widget(), new QCloseEvent); });

    EXPECT_EQ(h.Run(user), kIdCancel);
    ASSERT_TRUE(user.Finished()) << user.Failure();
    EXPECT_TRUE(no_file_dialog);
    EXPECT_EQ(h.log.Hints(), (QStringList{Hint(kTextHint), Hint(kTextWriting), Hint(kTextHint),
                                          Hint(c.hint), Hint(kTextHint), Hint(kTextInBootLoader)}))
        << Dump(h.log);
    const int success = h.log.LastBox(QStringLiteral("\n Firmware upgraded! \n"));
    const int said = h.log.Find([&](const ControlLog::Entry& e) {
      return e.kind == ControlLog::Kind::Hint && e.text == Hint(c.hint);
    });
    ASSERT_GE(success, 0);
    ASSERT_GT(said, success);
    EXPECT_FALSE(h.log.Entries()[static_cast<size_t>(said)].label_shown);
    EXPECT_EQ(receiver.Erases(), 1u);
    EXPECT_EQ(receiver.Mode(), ReceiverMode::Boot);
  }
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
