// The dialog on Qt, end to end through the real widgets and the simulated
// receiver: the typical update in both languages, versions under a German
// locale, a close asked for during the confirmation, the layout against the
// template, and the GUI thread leaving the receiver to the worker. (A
// receiver that leaves mid-write and a file of the wrong type are rows of
// the dialog's scenarios, qt_scenarios_test.cpp.)
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>

#include <clocale>
#include <cstdlib>

#include "qt_fixture.h"

namespace {

struct LanguageCase {
  const char* name;
  uint16_t language;
  std::u16string (*text)(int offset);
  QString confirmation;  // for a 2.15 file and a 2.10 receiver
  QString note;
};

// Names the case in the test's name.
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

std::u16string EnText(int offset) { return En(offset); }
std::u16string ZhText(int offset) { return Zh(offset); }

const LanguageCase kLanguages[] = {
    {"English", kLangEnglishUs, &EnText, QStringLiteral("New firmware 2.15 and current is 2.10\n"),
     QStringLiteral("      (*^__^*)")},
    {"Chinese", kLangChinesePrc, &ZhText,
     QStringLiteral("升级新固件 2.15 当前版本为 2.10\n"), QString()},
};

class QtDialogTest : public InTempDir, public ::testing::WithParamInterface<LanguageCase> {};
class QtDialogFaultTest : public InTempDir {};

// The success message: the one box with OK alone after a confirmation.
QMessageBox* OkOnlyBox() {
  auto* box = Modal<QMessageBox>();
  return box != nullptr && box->standardButtons() == QMessageBox::Ok ? box : nullptr;
}

// Values the progress bar took, in order, and the button's state at each.
struct BarLog {
  std::vector<int> values;
  bool button_enabled_while_writing = false;
};

void Follow(QtDialogHarness& h, BarLog& log, const std::function<void(int)>& also = nullptr) {
  QObject::connect(h.Bar(), &QProgressBar::valueChanged, h.Widget(), [&h, &log, also](int v) {
    log.values.push_back(v);
    if (v > 0 && h.ButtonEnabled()) log.button_enabled_while_writing = true;
    if (also) also(v);
  });
}

TEST_P(QtDialogTest, TypicalUpdateThroughTheWidgets) {
  const LanguageCase& lang = GetParam();
  QtDialogHarness h(lang.language);
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  const DatFile dat = MakeDat(0x000000D7, 0x600A, 0x4000, 0x3000);
  WriteDat(dir, "receiver.dat", dat);
  const QString caption = Qs(lang.text(kTextTitle));
  BarLog bar;
  int bar_at_success_box = -1;

  ScriptedUser user;
  user.Then("the receiver in application mode enables the button",
            [&] { return h.ButtonEnabled(); },
            [&] {
              Follow(h, bar);
              EXPECT_EQ(h.Widget()->windowTitle(), caption);
              EXPECT_EQ(h.Button()->text(), Qs(lang.text(kTextUsbUpdate)));
              EXPECT_EQ(h.Control<QLabel>(IDC_HINT)->text(), AsLabel(lang.text(kTextHint)));
              EXPECT_EQ(h.Control<QLabel>(IDC_NOTE)->text(), lang.note);
              EXPECT_FALSE(h.DoneShown());
              EXPECT_EQ(h.Bar()->value(), 0);
              EXPECT_FALSE(h.Widget()->windowIcon().isNull());
              ClickButton(h.Button());
            })
      .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] {
              QFileDialog* files = Modal<QFileDialog>();
              // Choosing: owned by the dialog, the .dat filter, the current
              // directory.
              EXPECT_EQ(files->parentWidget(), h.Widget());
              EXPECT_EQ(files->nameFilters(),
                        QStringList{Qs(lang.text(kTextFileType)) + QStringLiteral("(*.dat)")});
              EXPECT_EQ(QDir(files->directory()).canonicalPath(),
                        QDir(QString::fromStdString(dir.Path().string())).canonicalPath());
              ChooseFile(files, QStringLiteral("receiver.dat"));
            })
      .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
            [&] {
              QMessageBox* box = Modal<QMessageBox>();
              EXPECT_EQ(box->parentWidget(), h.Widget());
              EXPECT_EQ(box->windowTitle(), caption);
              EXPECT_EQ(box->text(), lang.confirmation);
              EXPECT_EQ(box->standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
              EXPECT_TRUE(bar.values.empty());
              AnswerBox(QMessageBox::Ok);
            })
      .Then("the success message", [&] { return OkOnlyBox() != nullptr; },
            [&] {
              QMessageBox* box = Modal<QMessageBox>();
              EXPECT_EQ(box->windowTitle(), caption);
              EXPECT_EQ(box->text(), QStringLiteral("\n ") + Qs(lang.text(kTextUpgraded)) +
                                         QStringLiteral(" \n"));
              bar_at_success_box = h.Bar()->value();
              AnswerBox(QMessageBox::Ok);
            })
      .Then("the success label", [&] { return h.DoneShown(); },
            [&] {
              // Whether the button was off when the label came is read from
              // the log below: the receiver may be back, and the button on,
              // by the time this step looks.
              EXPECT_EQ(h.Done()->text(), AsLabel(lang.text(kTextUpgraded)));
            })
      .Then("the receiver back in application mode enables the button",
            [&] { return h.ButtonEnabled(); },
            [&] {
              EXPECT_EQ(h.dlg->Session().AppVersion(), 0x000000D7u);
              EXPECT_EQ(h.Widget()->windowTitle(), caption);
              QTest::keyClick(h.Widget(), Qt::Key_Escape);
            });

  EXPECT_EQ(h.Run(user), kIdCancel);
  EXPECT_TRUE(user.Finished()) << user.Failure();

  // Writing: the bar rose from 0 while the button stayed disabled; done: it
  // was back at 0 when the success message came, the label still hidden.
  ASSERT_GE(bar.values.size(), 3u);
  EXPECT_TRUE(std::is_sorted(bar.values.begin(), bar.values.end() - 1));
  EXPECT_GE(bar.values[bar.values.size() - 2], 90);
  EXPECT_EQ(bar.values.back(), 0);
  EXPECT_FALSE(bar.button_enabled_while_writing);
  EXPECT_EQ(bar_at_success_box, 0);
  // The success message with the label still hidden, then the label shown
  // with the button off, then the receiver back turning the button on.
  const auto& log = h.log.Entries();
  const int success = h.log.LastBox(QStringLiteral("\n ") + Qs(lang.text(kTextUpgraded)) +
                                    QStringLiteral(" \n"));
  ASSERT_GE(success, 0);
  EXPECT_FALSE(log[static_cast<size_t>(success)].label_shown);
  const int shown = h.log.Next(ControlLog::Kind::Label, static_cast<size_t>(success));
  ASSERT_GE(shown, 0);
  EXPECT_TRUE(log[static_cast<size_t>(shown)].label_shown);
  EXPECT_FALSE(log[static_cast<size_t>(shown)].button_enabled);
  const int back = h.log.Next(ControlLog::Kind::Button, static_cast<size_t>(shown));
  ASSERT_GE(back, 0);
  EXPECT_TRUE(log[static_cast<size_t>(back)].button_enabled);

  const std::vector<uint8_t> zone = receiver.Zone();
  ASSERT_GE(zone.size(), 0x3000u);
  EXPECT_TRUE(std::equal(dat.image.begin() + 0x4000, dat.image.end(), zone.begin()));
  EXPECT_EQ(h.toolkit.Dialog(), nullptr);  // the window object went with the dialog
}

INSTANTIATE_TEST_SUITE_P(Languages, QtDialogTest, ::testing::ValuesIn(kLanguages),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The numbers of a German desktop, as QApplication adopts them from LC_ALL:
// a decimal comma, for every thread. The locale is made with localedef
// where the system has none installed; where it cannot be had at all the
// test fails rather than pass in the C locale.
class GermanNumbers {
 public:
  GermanNumbers() : saved_(std::setlocale(LC_ALL, nullptr)) {
    if (Set()) return;
    const std::string made = (dir_.Path() / "de_DE.UTF-8").string();
    const std::string command = "localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1";
    // localedef warns with a non-zero status and still makes the locale:
    // whether it can be set is what counts.
    (void)std::system(command.c_str());
    ::setenv("LOCPATH", dir_.Path().c_str(), 1);
    Set();
  }
  ~GermanNumbers() {
    std::setlocale(LC_ALL, saved_.c_str());
    ::unsetenv("LOCPATH");
  }
  bool DecimalComma() const { return std::string(std::localeconv()->decimal_point) == ","; }

 private:
  static bool Set() { return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr; }
  TempDir dir_;
  const std::string saved_;
};

TEST_F(QtDialogFaultTest, TheConfirmationWritesVersionsWithAPointUnderAGermanLocale) {
  GermanNumbers german;
  ASSERT_TRUE(german.DecimalComma()) << "no de_DE.UTF-8 locale could be set or made";
  QtDialogHarness h;
  h.AddReceiver(TestReceiver());
  WriteDat(dir, "receiver.dat", MakeDat(0x000300D7, 0x600A, 0x4000, 0x1000));
  QString confirmation;

  ScriptedUser user;
  user.Then("the button", [&] { return h.ButtonEnabled(); }, [&] { ClickButton(h.Button()); })
      .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
      .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
            [&] {
              confirmation = Modal<QMessageBox>()->text();
              h.Widget()->close();
              AnswerBox(QMessageBox::Cancel);
            });

  EXPECT_EQ(h.Run(user), kIdCancel);
  EXPECT_TRUE(user.Finished()) << user.Failure();
  EXPECT_EQ(confirmation.toStdString(), "New firmware 2.15 beta3 and current is 2.10\n");
  EXPECT_TRUE(german.DecimalComma());
}

TEST_F(QtDialogFaultTest, CloseDuringTheConfirmationEndsOnceTheWorkerHasEnded) {
  QtDialogHarness h;
  h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  WriteDat(dir, "receiver.dat", MakeDat(0x000000D7, 0x600A, 0x4000, 0x1000));
  bool open_after_close = false;

  ScriptedUser user;
  // A receiver already in boot mode: the file dialog comes up by itself.
  user.Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
      .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
            [&] {
              h.Widget()->close();
              open_after_close = h.Widget() != nullptr && h.Widget()->isVisible();
              AnswerBox(QMessageBox::Cancel);
            });

  EXPECT_EQ(h.Run(user), kIdCancel);
  EXPECT_TRUE(user.Finished()) << user.Failure();
  EXPECT_TRUE(open_after_close);
  EXPECT_EQ(h.toolkit.Spans().size(), 1u);
}

TEST(QtDialogLayout, EachControlIsTheTemplatesRectangleInTheDialogFontsUnits) {
  QtDialogHarness h;
  const DialogTemplate& tmpl = UpdateDialogTemplate();
  ScriptedUser user;
  user.Then("the dialog on screen", [&] { return h.Widget() != nullptr && h.Widget()->isVisible(); },
            [&] {
              QDialog* w = h.Widget();
              EXPECT_EQ(w->font().pointSize(), tmpl.font.point_size);
              // The platform's base units of the dialog font.
              const QFontMetrics metrics(w->font());
              const int bx = (metrics.horizontalAdvance(QStringLiteral(
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                                  26 +
                              1) /
                             2;
              const int by = metrics.height();
              ASSERT_GT(bx, 0);
              ASSERT_GT(by, 0);
              auto px = [](int v, int base, int div) {
                return static_cast<int>((static_cast<long long>(v) * base + div / 2) / div);
              };
              EXPECT_EQ(w->size(), QSize(px(tmpl.cx, bx, 4), px(tmpl.cy, by, 8)));
              for (const DialogControlTemplate& c : tmpl.controls) {
                SCOPED_TRACE("control " + std::to_string(c.id));
                QWidget* control = h.Control(c.id);
                ASSERT_NE(control, nullptr);
                EXPECT_EQ(control->geometry(), QRect(px(c.x, bx, 4), px(c.y, by, 8),
                                                     px(c.cx, bx, 4), px(c.cy, by, 8)));
                // The template's proportions: the control's share of the
                // dialog's width and height, to a pixel.
                EXPECT_NEAR(control->width() * 1.0 / w->width(), c.cx * 1.0 / tmpl.cx,
                            1.5 / w->width());
                EXPECT_NEAR(control->y() * 1.0 / w->height(), c.y * 1.0 / tmpl.cy,
                            1.5 / w->height());
                EXPECT_TRUE(w->rect().contains(control->geometry()));
              }
              // No receiver: the button disabled, the success label hidden,
              // the bar at 0; the title replaced.
              EXPECT_FALSE(h.ButtonEnabled());
              EXPECT_FALSE(h.DoneShown());
              EXPECT_EQ(h.Bar()->value(), 0);
              EXPECT_EQ(w->windowTitle(), Qs(En(kTextTitle)));
              // Enter with no push button focused is the dialog's OK.
              QTest::keyClick(w, Qt::Key_Return);
            });
  EXPECT_EQ(h.Run(user), kIdOk);
  EXPECT_TRUE(user.Finished()) << user.Failure();
}

TEST_F(QtDialogFaultTest, NoReportMovesOnTheGuiThreadWhileTheWorkerRuns) {
  QtDialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  WriteDat(dir, "receiver.dat", MakeDat(0x000000D7, 0x600A, 0x4000, 0x6000));
  const std::thread::id gui = std::this_thread::get_id();
  BarLog bar;
  SimHidBus::DeviceId plain = 0;

  ScriptedUser user;
  user.Then("the button", [&] { return h.ButtonEnabled(); },
            [&] {
              // Other devices come and go mid-write; the button is pressed
              // too (it is disabled, and would be refused while the worker
              // runs).
              Follow(h, bar, [&](int v) {
                if (v >= 20 && plain == 0) {
                  plain = h.bus.AddDevice(SimDeviceInfo{u"\\\\?\\hid#other", 0x1234, 0x5678});
                  h.dlg->OnBnClickedUsbUpdate();
                }
                if (v >= 60 && plain != 0 && h.bus.Devices().size() > 1) h.bus.RemoveDevice(plain);
              });
              ClickButton(h.Button());
            })
      .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
      .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
            [] { AnswerBox(QMessageBox::Ok); })
      .Then("the success message", [&] { return OkOnlyBox() != nullptr; },
            [] { AnswerBox(QMessageBox::Ok); })
      .Then("the receiver back", [&] { return h.ButtonEnabled(); },
            [&] { h.Widget()->close(); });

  EXPECT_EQ(h.Run(user), kIdCancel);
  EXPECT_TRUE(user.Finished()) << user.Failure();
  EXPECT_NE(plain, 0u);

  const auto spans = h.toolkit.Spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto transfers = h.bus.Transfers();
  ASSERT_LE(spans[0].end_transfer, transfers.size());
  size_t on_gui = 0, on_worker = 0;
  for (size_t i = spans[0].first_transfer; i < spans[0].end_transfer; ++i) {
    if (transfers[i].thread == gui) ++on_gui;
    if (transfers[i].thread == spans[0].thread) ++on_worker;
  }
  EXPECT_EQ(on_gui, 0u);
  EXPECT_EQ(on_worker, spans[0].end_transfer - spans[0].first_transfer);
  EXPECT_GT(on_worker, 0x6000u / 46);  // the whole write went through the worker
  // Before and after the worker, the probes ran on the GUI thread.
  EXPECT_EQ(transfers.front().thread, gui);
  EXPECT_EQ(transfers.back().thread, gui);
  EXPECT_EQ(h.toolkit.Dialog(), nullptr);
  EXPECT_EQ(receiver.Mode(), ReceiverMode::Application);
}

}  // namespace
