// Screenshots of the dialog in English and Chinese at four moments of an
// update on the simulated receiver: at start with no receiver, with a
// receiver in application mode, during the write, after success. Written as
// PNG into the build folder (VU_SCREENSHOT_DIR); run under Xvfb by ctest.
#include <QDir>
#include <QFontDatabase>
#include <QPixmap>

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

class Screenshots : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.Path().string())));
  }
  void TearDown() override { QDir::setCurrent(QDir::tempPath()); }
  TempDir dir;
};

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

INSTANTIATE_TEST_SUITE_P(Languages, Screenshots,
                         ::testing::Values(Language{"en", kLangEnglishUs},
                                           Language{"zh", kLangChinesePrc}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
