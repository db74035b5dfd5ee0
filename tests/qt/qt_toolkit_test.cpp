// The Qt toolkit under a small handler of its own: keys and the close box,
// the progress bar's clamping, the file dialog's filter. Calls from other
// threads follow the rules every toolkit follows (tests/toolkit/).
#include <QFileInfo>
#include <QImage>
#include <optional>
#include <utility>

#include "qt_fixture.h"

namespace {

class RecordingHandler : public DialogHandler {
 public:
  explicit RecordingHandler(QtToolkit& toolkit)
      : window_(toolkit.CreateDialogWindow(UpdateDialogTemplate(), *this)),
        dialog_(static_cast<QtDialog*>(window_.get())) {}

  QtDialog& Dialog() { return *dialog_; }
  int Run() { return window_->RunModal(); }

  std::function<void(QtDialog&)> on_init;
  std::vector<std::string> calls;

  bool OnInitDialog() override {
    if (on_init) on_init(*dialog_);
    return true;
  }
  void OnCommand(int id) override {
    calls.push_back("command " + std::to_string(id));
    dialog_->EndDialog(id);
  }
  bool OnDeviceChange(uint32_t event, uintptr_t) override {
    calls.push_back("device " + std::to_string(event));
    return true;
  }
  void OnOK() override {
    calls.push_back("ok");
    dialog_->EndDialog(kIdOk);
  }
  void OnCancel() override {
    calls.push_back("cancel");
    dialog_->EndDialog(kIdCancel);
  }
  void OnClose() override {
    calls.push_back("close");
    dialog_->EndDialog(kIdCancel);
  }
  void OnPaint(PaintContext& paint) override { paint.DefaultPaint(); }
  const IconImage* OnQueryDragIcon() override { return nullptr; }

 private:
  std::unique_ptr<DialogWindow> window_;
  QtDialog* dialog_;
};

QtToolkit& English() {
  static QtToolkit toolkit([] { return kLangEnglishUs; });
  return toolkit;
}

struct KeyCase {
  const char* name;
  bool button_enabled;  // the update button enabled (and so focused) at start
  std::function<void(QDialog&)> act;
  int result;
  std::vector<std::string> calls;
};

TEST(QtToolkitKeys, EnterEscapeAndTheCloseBoxReachTheHandler) {
  const KeyCase cases[] = {
      {"Escape", false, [](QDialog& w) { QTest::keyClick(&w, Qt::Key_Escape); }, kIdCancel,
       {"cancel"}},
      {"close box", false, [](QDialog& w) { w.close(); }, kIdCancel, {"close"}},
      {"Enter, no button focused", false, [](QDialog& w) { QTest::keyClick(&w, Qt::Key_Return); },
       kIdOk, {"ok"}},
      {"Enter on the focused button", true,
       [](QDialog& w) { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, Qt::Key_Return); },
       IDC_USB_UPDATE, {"command 1007"}},
      {"keypad Enter, no button focused", false,
       [](QDialog& w) { QTest::keyClick(&w, Qt::Key_Enter, Qt::KeypadModifier); }, kIdOk, {"ok"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler handler(English());
    handler.on_init = [&](QtDialog& d) {
      if (c.button_enabled) d.GetDlgItem(IDC_USB_UPDATE)->Enable(true);
    };
    ScriptedUser user;
    // Keys and focus need the active window: a window is shown before the
    // platform activates it, later still on a loaded machine.
    user.Then("the dialog, active", [&] { return handler.Dialog().Widget() != nullptr &&
                                                 handler.Dialog().Widget()->isVisible() &&
                                                 handler.Dialog().Widget()->isActiveWindow(); },
              [&] {
                QWidget* button = handler.Dialog().Widget()->findChild<QWidget*>(
                    ControlObjectName(IDC_USB_UPDATE));
                EXPECT_EQ(button->hasFocus(), c.button_enabled);
                c.act(*handler.Dialog().Widget());
              });
    user.Start();
    EXPECT_EQ(handler.Run(), c.result);
    EXPECT_TRUE(user.Finished()) << user.Failure();
    EXPECT_EQ(handler.calls, c.calls);
  }
}

// Writes down the buttons of each message box and file dialog as it is
// shown, then closes it as Cancel would.
class BoxRecorder : public QObject {
 public:
  BoxRecorder() { qApp->installEventFilter(this); }
  ~BoxRecorder() override { qApp->removeEventFilter(this); }
  std::vector<std::string> seen;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* dialog = qobject_cast<QDialog*>(object);
    if (dialog == nullptr) return false;
    std::string line;
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
      line = "box:";
      for (QMessageBox::StandardButton b : {QMessageBox::Ok, QMessageBox::Cancel}) {
        if (QAbstractButton* button = box->button(b)) line += " " + button->text().toStdString();
      }
    } else if (qobject_cast<QFileDialog*>(dialog) != nullptr) {
      line = "file dialog:";
      const auto* buttons = dialog->findChild<QDialogButtonBox*>();
      for (QDialogButtonBox::StandardButton b : {QDialogButtonBox::Open, QDialogButtonBox::Cancel}) {
        if (QAbstractButton* button = buttons ? buttons->button(b) : nullptr) {
          line += " " + button->text().toStdString();
        }
      }
    } else {
      return false;
    }
    seen.push_back(line);
    QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
    return false;
  }
};

// Qt's own texts follow the dialog's language, in both directions: the
// standard buttons of a message box and of the file dialog.
TEST(QtToolkitLanguage, QtsOwnButtonsSpeakTheUsersLanguage) {
  struct Case {
    uint16_t language;
    std::vector<std::string> seen;
  } cases[] = {
      {kLangEnglishUs, {"box: OK Cancel", "file dialog: &Open Cancel"}},
      {kLangChinesePrc, {"box: 确定 取消", "file dialog: 打开(&O) 取消"}},
      {kLangEnglishUs, {"box: OK Cancel", "file dialog: &Open Cancel"}},
  };
  uint16_t language = kLangEnglishUs;
  QtToolkit toolkit([&language] { return language; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    language = c.language;
    RecordingHandler handler(toolkit);
    BoxRecorder recorder;
    std::vector<int> answers;
    handler.on_init = [&](QtDialog& d) {
      d.Post([&] {
        answers.push_back(d.MessageBox(u"text", u"caption", MessageBoxButtons::OkCancel));
        FileDialogRequest request;
        request.open = true;
        answers.push_back(d.ShowFileOpenDialog(request).answer);
        d.EndDialog(kIdOk);
      });
    };
    EXPECT_EQ(handler.Run(), kIdOk);
    EXPECT_EQ(recorder.seen, c.seen);
    EXPECT_EQ(answers, (std::vector<int>{kIdCancel, kIdCancel}));
  }
}

TEST(QtToolkitControls, ProgressBarKeepsItsPositionInsideTheRangeAsThePlatformDoes) {
  struct Step {
    const char* what;
    std::optional<std::pair<uint16_t, uint16_t>> range;
    std::optional<int> position;
    int expected;
  };
  const Step steps[] = {
      {"in range", {}, 42, 42},
      {"above", {}, 150, 100},
      {"below", {}, -5, 0},
      {"a narrower range keeps the nearest position", std::pair<uint16_t, uint16_t>{10, 20}, {}, 10},
      {"above the new range", {}, 99, 20},
  };
  RecordingHandler handler(English());
  std::vector<int> values;
  handler.on_init = [&](QtDialog& d) {
    DialogControl* bar = d.GetDlgItem(IDC_PROGRESS);
    for (const Step& s : steps) {
      if (s.range) bar->SetRange(s.range->first, s.range->second);
      if (s.position) bar->SetPos(*s.position);
      values.push_back(d.Widget()->findChild<QProgressBar*>()->value());
    }
    // Progress calls on other controls do nothing.
    d.GetDlgItem(IDC_USB_UPDATE)->SetPos(5);
    d.EndDialog(kIdOk);
  };
  EXPECT_EQ(handler.Run(), kIdOk);
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(values[i], steps[i].expected) << steps[i].what;
  }
}

TEST(QtToolkitFileDialog, FilterStringBecomesQtFilters) {
  struct Case {
    std::u16string filter;
    QStringList expected;
  };
  const Case cases[] = {
      {u"File type(*.dat)|*.dat||", {QStringLiteral("File type(*.dat)")}},
      {u"文件类型中显示的内容(*.dat)|*.dat||", {QStringLiteral("文件类型中显示的内容(*.dat)")}},
      {u"Firmware|*.dat;*.bin|All files|*.*||",
       {QStringLiteral("Firmware (*.dat *.bin)"), QStringLiteral("All files (*.*)")}},
      {u"", {}},
      {u"Unterminated|*.dat", {QStringLiteral("Unterminated (*.dat)")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileDialogFilters(c.filter), c.expected) << Qs(c.filter).toStdString();
  }
}

}  // namespace

namespace {

QImage ExportedIcon(int size) {
  return QImage(QStringLiteral(VU_ICON_DIR "/%1x%1/apps/vantrel-update-gui.png").arg(size));
}

// Up to 32 px the theme's images are the icon image: itself at 32, resampled
// below it.
TEST(QtIconExport, SmallSizesAreTheIconImage) {
  const IconImage& icon = UpdateIcon();
  const QImage same = ExportedIcon(32).convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(same.size(), QSize(32, 32));
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      ASSERT_EQ(same.pixel(x, y), icon.Pixel(x, y)) << "pixel " << x << "," << y;
    }
  }
  // The tile's colour at the centre of its upper left quarter.
  for (int size : {16, 22, 24}) {
    SCOPED_TRACE(size);
    const QImage image = ExportedIcon(size).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(size, size));
    EXPECT_EQ(image.pixel(size / 4, size / 4), icon.Pixel(8, 8));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  }
}

// What a pixel of the icon is: outside the tile, the white arrow and bar,
// or the teal tile (its edge included).
enum class Part { Clear, White, Tile, Between };

Part PartOf(QRgb pixel) {
  if (qAlpha(pixel) < 16) return Part::Clear;
  if (qAlpha(pixel) < 240) return Part::Between;
  if (qRed(pixel) > 240 && qGreen(pixel) > 240 && qBlue(pixel) > 240) return Part::White;
  // Teal: blue and green well above red.
  if (qRed(pixel) < 60 && qGreen(pixel) > 70 && qBlue(pixel) > 80) return Part::Tile;
  return Part::Between;
}

// Above 32 px the images are drawn for their size from the scalable source:
// the same design (each part of the 32 px image, away from its outlines, is
// the same part there), with edges stepped by single pixels, not by blocks
// of the upscale.
TEST(QtIconExport, LargeSizesAreDrawnForTheirSize) {
  const IconImage& icon = UpdateIcon();
  ASSERT_TRUE(QFileInfo::exists(QStringLiteral(VU_ICON_SOURCE_SVG)));
  for (int size : {48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    const QImage image = ExportedIcon(size).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(size, size));
    const double scale = double(size) / icon.width;
    for (int y = 1; y < icon.height - 1; ++y) {
      for (int x = 1; x < icon.width - 1; ++x) {
        const Part part = PartOf(icon.Pixel(x, y));
        bool inside = true;  // the 3x3 pixels around are all this part
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) inside &= PartOf(icon.Pixel(x + dx, y + dy)) == part;
        }
        if (!inside) continue;
        const QRgb drawn = image.pixel(int((x + 0.5) * scale), int((y + 0.5) * scale));
        ASSERT_EQ(PartOf(drawn), part) << "32 px pixel " << x << "," << y;
      }
    }
    if (size < 128) continue;
    // The arrow head's left edge, row by row: an upscale moves it once per
    // block of `scale` rows, a drawing nearly every row.
    const int top = int(7 * scale), bottom = int(13 * scale);
    int moves = 0, last = -1;
    for (int y = top; y < bottom; ++y) {
      int left = 0;
      while (left < size / 2 && PartOf(image.pixel(left, y)) != Part::White) ++left;
      ASSERT_LT(left, size / 2) << "row " << y;
      if (last >= 0 && left != last) ++moves;
      last = left;
    }
    EXPECT_GT(moves, (bottom - top) / 2);
  }
}

}  // namespace
