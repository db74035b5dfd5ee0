// Screenshots of the dialog in English and Chinese at four moments of an
// update on the simulated receiver: at start with no receiver, with a
// receiver in application mode, during the write, after success; and with a
// receiver found in its boot loader: the window with its file dialog, the
// hint once that is cancelled, the hint of a close asked for during the
// write, and a receiver this user may not open. Written as PNG into the build folder (VU_SCREENSHOT_DIR); run under
// Xvfb by ctest.
#include <QCloseEvent>
#include <QDir>
#include <QFontDatabase>
#include <QPixmap>
#include <QScreen>

#include "qt_fixture.h"

namespace {

QString OutputDir() {
  const QString dir = qEnvironmentVariable("VU_SCREENSHOT_DIR", QStringLiteral(VU_SCREENSHOT_DIR));
  QDir().mkpath(dir);
  return dir;
}

void Save(QWidget* widget, const QString& name) {
  ASSERT_NE(widget, nullptr);
  const QPixmap shot = widget->grab();
  ASSERT_FALSE(shot.isNull());
  const QString path = OutputDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  ASSERT_TRUE(shot.save(path, "PNG")) << path.toStdString();
}

struct Language {
  const char* name;
  uint16_t id;
};

class Screenshots : public InTempDir, public ::testing::WithParamInterface<Language> {};

TEST(ScreenshotFonts, AChineseFontIsInstalled) {
  // Without one the Chinese texts show as empty boxes.
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
}

TEST_P(Screenshots, StartApplicationModeWritingSuccess) {
  const QString lang = QString::fromLatin1(GetParam().name);
  QtDialogHarness h(GetParam().id);
  WriteDat(dir, "receiver.dat", MakeDat(0x000000D7, 0x600A, 0x4000, 0x3000));
  ReceiverModel* receiver = nullptr;
  bool writing_taken = false;

  ScriptedUser user;
  user.Then("the dialog, no receiver", [&] { return h.Widget() != nullptr && h.Widget()->isVisible(); },
            [&] {
              Save(h.Widget(), lang + QStringLiteral("-1-start-no-receiver"));
              QObject::connect(h.Bar(), &QProgressBar::valueChanged, h.Widget(), [&](int v) {
                if (v >= 40 && !writing_taken) {
                  writing_taken = true;
                  Save(h.Widget(), lang + QStringLiteral("-3-writing"));
                }
              });
              receiver = &h.AddReceiver(TestReceiver());
            })
      .Then("the receiver in application mode", [&] { return h.ButtonEnabled(); },
            [&] {
              Save(h.Widget(), lang + QStringLiteral("-2-application-mode"));
              ClickButton(h.Button());
            })
      .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
      .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
            [] { AnswerBox(QMessageBox::Ok); })
      .Then("the success message", [&] {
              auto* box = Modal<QMessageBox>();
              return box != nullptr && box->standardButtons() == QMessageBox::Ok;
            },
            [] { AnswerBox(QMessageBox::Ok); })
      .Then("the success label", [&] { return h.DoneShown(); },
            [&] {
              Save(h.Widget(), lang + QStringLiteral("-4-success"));
              h.Widget()->close();
            });
  EXPECT_EQ(h.Run(user), kIdCancel);
  EXPECT_TRUE(user.Finished()) << user.Failure();
  EXPECT_TRUE(writing_taken);
}

// The whole screen of `window`: where it and the dialogs over it sit.
void SaveScreen(QWidget* window, const QString& name) {
  ASSERT_NE(window, nullptr);
  const QPixmap shot = window->screen()->grabWindow(0);
  ASSERT_FALSE(shot.isNull());
  const QString path = OutputDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  ASSERT_TRUE(shot.save(path, "PNG")) << path.toStdString();
}

TEST_P(Screenshots, BootLoaderCancelledThenCloseDuringTheWrite) {
  const QString lang = QString::fromLatin1(GetParam().name);
  QtDialogHarness h(GetParam().id);
  WriteDat(dir, "receiver.dat", MakeDat(0x000000D7, 0x600A, 0x4000, 0x3000));
  h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  bool close_taken = false;

  ScriptedUser user;
  user.Then("the file dialog over the window", [&] {
              auto* files = Modal<QFileDialog>();
              return files != nullptr && files->isVisible() && h.Widget()->isVisible();
            },
            [&] {
              // Let the window manager place and draw both.
              QTest::qWait(300);
              SaveScreen(h.Widget(), lang + QStringLiteral("-5-boot-loader-file-dialog"));
              Modal<QFileDialog>()->reject();
            })
      .Then("the hint of the boot loader", [&] { return h.ButtonEnabled(); },
            [&] {
              Save(h.Widget(), lang + QStringLiteral("-6-boot-loader-cancelled"));
              QObject::connect(h.Bar(), &QProgressBar::valueChanged, h.Widget(), [&](int v) {
                if (v < 30 || close_taken) return;
                close_taken = true;
                Save(h.Widget(), lang + QStringLiteral("-7-writing"));
                QCoreApplication::postEvent(h.Widget(), new QCloseEvent);
              });
              ClickButton(h.Button());
            })
      .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
      .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
            [] { AnswerBox(QMessageBox::Ok); })
      .Then("the question of the close", [&] { return close_taken && Modal<QMessageBox>() != nullptr; },
            [&] {
              Save(Modal<QMessageBox>(), lang + QStringLiteral("-7-close-during-write"));
              AnswerBox(QMessageBox::Ok);
            })
      .Then("the stop said", [&] { return h.ButtonEnabled(); },
            [&] {
              Save(h.Widget(), lang + QStringLiteral("-7-stopped"));
              QCoreApplication::postEvent(h.Widget(), new QCloseEvent);
            });
  // The stop ends the write after its block; the window stays until closed.
  EXPECT_EQ(h.Run(user), kIdCancel);
  EXPECT_TRUE(user.Finished()) << user.Failure();
  EXPECT_TRUE(close_taken);
}

TEST_P(Screenshots, ReceiverThatCannotBeOpened) {
  const QString lang = QString::fromLatin1(GetParam().name);
  QtDialogHarness h(GetParam().id);
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  SimDeviceFaults denied;
  denied.permission_denied = true;
  h.bus.SetDeviceFaults(h.bus.ReceiverInterface(receiver)->path, denied);
  ScriptedUser user;
  user.Then("the dialog", [&] { return h.Widget() != nullptr && h.Widget()->isVisible(); },
            [&] {
              Save(h.Widget(), lang + QStringLiteral("-8-no-access"));
              h.Widget()->close();
            });
  EXPECT_EQ(h.Run(user), kIdCancel);
  EXPECT_TRUE(user.Finished()) << user.Failure();
}

INSTANTIATE_TEST_SUITE_P(Languages, Screenshots,
                         ::testing::Values(Language{"en", kLangEnglishUs},
                                           Language{"zh", kLangChinesePrc}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
