// The dialog's scenarios (common/dialog_scenarios.h) on Qt, offscreen,
// through the real widgets: each step waits for its moment from inside the
// event loop (a box or the file dialog on top, the button on and focused)
// and acts as a user would; the acts in the middle of the write run as the
// bar reaches 20. The record is the log of the dialog's changes, in order,
// with the acts between them. Every box and file dialog is the dialog's own.
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>

#include "common/dialog_scenarios.h"
#include "qt_fixture.h"

namespace {

// The window's frame within a pixel of the middle of its screen's free area.
bool Centred(QWidget* window) {
  const QPoint off = window->frameGeometry().center() - window->screen()->availableGeometry().center();
  // On an X server with no window manager (Xvfb) the frame that was allowed
  // for when the window was centred is never drawn: its half is the slack.
  const int slack = QGuiApplication::platformName() == QLatin1String("xcb") ? 48 : 1;
  return std::abs(off.x()) <= slack && std::abs(off.y()) <= slack;
}

std::string RecordOf(const ControlLog::Entry& e) {
  switch (e.kind) {
    case ControlLog::Kind::Hint:
      return HintRecord(e.text.toStdU16String(), kLangEnglishUs, e.button_enabled,
                        e.label_shown);
    case ControlLog::Kind::Box: return BoxRecord(e.text.toStdU16String(), kLangEnglishUs);
    case ControlLog::Kind::File: return "file";
    case ControlLog::Kind::Act: return e.text.toStdString();
    default: return {};
  }
}

class QtScenarioTest : public InTempDir, public ::testing::WithParamInterface<DialogScenario> {};

TEST_P(QtScenarioTest, LeavesItsRecord) {
  const DialogScenario& row = GetParam();
  WriteDat(dir, "receiver.dat", ScenarioDat(row));
  QtDialogHarness h;
  if (row.short_waits) {
    h.before_run = [](CUpdateDlg& dlg) {
      dlg.SetWaits(kShortBootLoaderWaitMs, kShortReturnWaitMs);
    };
  }
  ReceiverModel& receiver = h.AddReceiver(ScenarioReceiver(row));
  if (row.fault) receiver.AddFault(*row.fault);
  std::vector<std::string> owner_faults;
  // Each box and file dialog is owned by the dialog, which is on screen
  // and centred.
  const auto owned = [&](QWidget* modal, const char* what) {
    if (modal->parentWidget() != h.Widget()) owner_faults.push_back(std::string(what) + ": not owned");
    if (!h.Widget()->isVisible() || !Centred(h.Widget())) {
      owner_faults.push_back(std::string(what) + ": the dialog not shown centred");
    }
  };
  const auto box = [](bool ok_alone) -> QMessageBox* {
    auto* modal = Modal<QMessageBox>();
    if (modal == nullptr) return nullptr;
    const bool alone = modal->standardButtons() == QMessageBox::Ok;
    return alone == ok_alone ? modal : nullptr;
  };
  const auto question = [&] {
    QMessageBox* modal = box(false);
    return modal != nullptr && modal->text() == AsLabel(En(kTextStopQuestion)) ? modal : nullptr;
  };
  const auto act = [&](Act a) {
    if (const std::string what = ActRecord(a); !what.empty()) {
      h.log.Acted(QString::fromStdString(what));
    }
  };
  // The act of the step that waits for the bar at 20, once armed.
  std::function<void()> at_twenty;
  bool twenty_done = false;
  bool following = false;
  const auto follow_bar = [&] {
    if (following) return;
    following = true;
    QObject::connect(h.Bar(), &QProgressBar::valueChanged, h.Widget(), [&](int v) {
      if (v < 20 || !at_twenty) return;
      std::exchange(at_twenty, nullptr)();
      twenty_done = true;
    });
  };
  const auto close_window = [&] { QCoreApplication::postEvent(h.Widget(), new QCloseEvent); };

  ScriptedUser user;
  for (const Step& step : row.steps) {
    const std::string what = StepName(step);
    const Act a = step.act;
    switch (a) {
      case Act::PlugIn:
        user.Then(what, [] { return true; }, [&, a] {
          act(a);
          receiver.PlugIn();
        });
        break;
      case Act::Click:
        user.Then(what, [&] { return h.ButtonEnabled(); }, [&, a] {
          follow_bar();
          act(a);
          ClickButton(h.Button());
        });
        break;
      case Act::Enter:
        user.Then(what, [&] { return h.ButtonEnabled() && h.Widget()->focusWidget() == h.Button(); },
                  [&, a] {
                    follow_bar();
                    act(a);
                    QTest::keyClick(h.Button(), Qt::Key_Return);
                  });
        break;
      case Act::ChooseFile:
      case Act::CancelFile:
        user.Then(what, [] { return Modal<QFileDialog>() != nullptr; }, [&, a] {
          QFileDialog* files = Modal<QFileDialog>();
          owned(files, "a file dialog");
          if (a == Act::ChooseFile) {
            ChooseFile(files, QStringLiteral("receiver.dat"));
          } else {
            files->reject();
          }
        });
        break;
      case Act::Confirm:
      case Act::Decline:
        user.Then(what, [&] { return box(false) != nullptr && question() == nullptr; }, [&, a] {
          owned(box(false), "the versions' question");
          AnswerBox(a == Act::Confirm ? QMessageBox::Ok : QMessageBox::Cancel);
        });
        break;
      case Act::AckBox:
        user.Then(what, [&] { return box(true) != nullptr; }, [&] {
          owned(box(true), "a box");
          AnswerBox(QMessageBox::Ok);
        });
        break;
      case Act::StopYes:
      case Act::StopNo:
        user.Then(what, [&] { return question() != nullptr; }, [&, a] {
          QMessageBox* asked = question();
          owned(asked, "the stop question");
          if (asked->defaultButton() != asked->button(QMessageBox::Cancel)) {
            owner_faults.push_back("the stop question's default is not Cancel");
          }
          if (a == Act::StopYes) {
            AnswerBox(QMessageBox::Ok);
          } else {
            QTest::keyClick(asked, Qt::Key_Return);
          }
        });
        break;
      case Act::UnplugMidWrite:
      case Act::KeysMidWrite:
      case Act::CloseMidWrite:
        // Armed when its turn comes, done by the bar's next change at 20.
        user.Then(what, [&, a] {
          if (!at_twenty && !twenty_done) {
            at_twenty = [&, a] {
              act(a);
              if (a == Act::UnplugMidWrite) {
                receiver.Unplug();
              } else if (a == Act::KeysMidWrite) {
                QTest::keyClick(h.Widget(), Qt::Key_Escape);
                QTest::keyClick(h.Widget(), Qt::Key_Return);
              } else {
                close_window();
              }
            };
          }
          return twenty_done;
        }, [&] { twenty_done = false; });
        break;
      case Act::AwaitHint: {
        const QString text = AsLabel(En(step.hint));
        user.Then(what, [&, text] { return h.log.Hints().contains(text); });
        break;
      }
      case Act::Close:
        user.Then(what, [&] { return h.ButtonEnabled(); }, [&, a] {
          act(a);
          close_window();
        });
        break;
    }
  }

  EXPECT_EQ(h.Run(user), kIdCancel);
  ASSERT_TRUE(user.Finished()) << user.Failure();
  std::vector<std::string> record;
  for (const ControlLog::Entry& e : h.log.Entries()) {
    if (std::string entry = RecordOf(e); !entry.empty()) record.push_back(std::move(entry));
  }
  EXPECT_EQ(record, row.record);
  EXPECT_EQ(owner_faults, std::vector<std::string>{});
  EXPECT_EQ(receiver.Mode(), row.mode);
  EXPECT_EQ(receiver.Erases(), row.erases);
  EXPECT_EQ(receiver.UpdateVerified(), row.verified);
}

INSTANTIATE_TEST_SUITE_P(Qt, QtScenarioTest, ::testing::ValuesIn(ScenariosFor(kQt)),
                         [](const ::testing::TestParamInfo<DialogScenario>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
