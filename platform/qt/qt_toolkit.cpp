#include "platform/qt/qt_toolkit.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QTranslator>

namespace {

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

// Texts from the resources end their lines with "\r\n"; a Qt label wants "\n".
QString LabelText(const std::u16string& text) {
  QString q = Q(text);
  q.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return q;
}

int MulDiv(int value, int numerator, int denominator) {
  const long long product = static_cast<long long>(value) * numerator;
  const long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator
                                       : (product - half) / denominator);
}

QImage ToImage(const IconImage& icon) {
  QImage image(icon.width, icon.height, QImage::Format_ARGB32);
  for (int y = 0; y < icon.height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < icon.width; ++x) row[x] = icon.Pixel(x, y);
  }
  return image;
}

enum class ControlKind { Button, Label, Progress, Other };

ControlKind KindOf(const std::u16string& window_class) {
  if (window_class == u"button") return ControlKind::Button;
  if (window_class == u"static") return ControlKind::Label;
  if (window_class == u"msctls_progress32") return ControlKind::Progress;
  return ControlKind::Other;
}

}  // namespace

DialogBaseUnits MeasureDialogBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return DialogBaseUnits{(letters / 26 + 1) / 2, metrics.height()};
}

QRect DialogUnitsToPixels(const DialogBaseUnits& units, int x, int y, int cx, int cy) {
  return QRect(MulDiv(x, units.x, 4), MulDiv(y, units.y, 8), MulDiv(cx, units.x, 4),
               MulDiv(cy, units.y, 8));
}

QFont TemplateFont(const DialogFont& font) {
  QFont q;
  // The face first; fontconfig picks a stand-in where it is not installed,
  // and Chinese text falls back per glyph to an installed CJK font.
  q.setFamilies({Q(font.face), QStringLiteral("SimSun")});
  q.setPointSize(font.point_size != 0 ? font.point_size : 9);
  if (font.weight != 0) q.setWeight(static_cast<QFont::Weight>(std::clamp<int>(font.weight, 1, 1000)));
  q.setItalic(font.italic);
  return q;
}

QString ControlObjectName(int control_id) {
  return QStringLiteral("control%1").arg(control_id);
}

QString DialogObjectName(uint32_t template_id) {
  return QStringLiteral("dialog%1").arg(template_id);
}

QStringList FileDialogFilters(const std::u16string& filter) {
  const QStringList parts = Q(filter).split(QLatin1Char('|'));
  QStringList out;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& label = parts[i];
    if (label.isEmpty()) break;  // "||" ends the list
    // Several patterns are separated by ';' here and by blanks in Qt.
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    if (label.endsWith(QLatin1Char('(') + patterns + QLatin1Char(')'))) {
      out << label;
    } else {
      out << label + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }
  }
  return out;
}

// --- controls ---------------------------------------------------------------------------

class QtDialog::Control : public DialogControl {
 public:
  Control(QtDialog& dialog, ControlKind kind) : dialog_(dialog), kind_(kind) {}

  void Attach(QWidget* widget) { widget_ = widget; }

  void SetText(const std::u16string& text) override {
    if (!dialog_.CheckThread() || widget_ == nullptr) return;
    if (auto* label = qobject_cast<QLabel*>(widget_)) {
      label->setText(LabelText(text));
    } else if (auto* button = qobject_cast<QPushButton*>(widget_)) {
      button->setText(Q(text));
    } else {
      widget_->setWindowTitle(Q(text));
    }
  }
  void Enable(bool enabled) override {
    if (dialog_.CheckThread() && widget_ != nullptr) widget_->setEnabled(enabled);
  }
  void Show(bool visible) override {
    if (dialog_.CheckThread() && widget_ != nullptr) widget_->setVisible(visible);
  }
  void SetRange(uint16_t lower, uint16_t upper) override {
    auto* bar = Bar();
    if (bar == nullptr) return;
    const int position = bar->value();
    bar->setRange(lower, upper);
    // Qt empties a bar whose value falls outside the new range; the
    // platform's bar keeps the nearest position instead.
    bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
  }
  void SetPos(int position) override {
    auto* bar = Bar();
    if (bar == nullptr) return;
    // Qt ignores a value outside the range; the platform's bar clamps it.
    bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
  }

 private:
  QProgressBar* Bar() {
    if (!dialog_.CheckThread() || kind_ != ControlKind::Progress) return nullptr;
    return qobject_cast<QProgressBar*>(widget_);
  }

  QtDialog& dialog_;
  ControlKind kind_;
  QPointer<QWidget> widget_;
};

// --- the dialog's widget ---------------------------------------------------------------------

class QtDialog::Window : public QDialog {
 public:
  Window(QtDialog& dialog, Qt::WindowFlags flags) : QDialog(nullptr, flags), dialog_(dialog) {}

  // Every way the user ends a dialog goes to the handler, which decides.
  void accept() override { dialog_.Handler().OnOK(); }
  void reject() override { dialog_.Handler().OnCancel(); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    dialog_.Handler().OnClose();
  }

  void keyPressEvent(QKeyEvent* event) override {
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (plain && event->key() == Qt::Key_Escape) {
      dialog_.Handler().OnCancel();
      return;
    }
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
      // A focused push button takes Enter as a click; otherwise it is OK.
      auto* button = qobject_cast<QPushButton*>(focusWidget());
      if (button != nullptr && button->isEnabled() && button->isVisible()) {
        button->click();
      } else {
        dialog_.Handler().OnOK();
      }
      return;
    }
    QDialog::keyPressEvent(event);
  }

  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    Paint paint(*this, painter, event);
    dialog_.Handler().OnPaint(paint);
  }

 private:
  class Paint : public PaintContext {
   public:
    Paint(Window& window, QPainter& painter, QPaintEvent* event)
        : window_(window), painter_(painter), event_(event) {}
    bool Minimized() const override { return window_.isMinimized(); }
    int ClientWidth() const override { return window_.width(); }
    int ClientHeight() const override { return window_.height(); }
    int IconWidth() const override { return IconSize(); }
    int IconHeight() const override { return IconSize(); }
    void EraseIconBackground() override {
      painter_.fillRect(window_.rect(), window_.palette().window());
    }
    void DrawIcon(int x, int y, const IconImage& icon) override {
      painter_.drawImage(x, y, ToImage(icon));
    }
    void DefaultPaint() override { window_.QDialog::paintEvent(event_); }

   private:
    int IconSize() const { return window_.style()->pixelMetric(QStyle::PM_LargeIconSize); }
    Window& window_;
    QPainter& painter_;
    QPaintEvent* event_;
  };

  QtDialog& dialog_;
};

// --- dialog ------------------------------------------------------------------------------

QtDialog::QtDialog(QtToolkit& toolkit, const DialogTemplate& tmpl, DialogHandler& handler)
    : toolkit_(toolkit), template_(tmpl), handler_(handler) {
  for (const auto& c : template_.controls) {
    controls_[c.id] = std::make_unique<Control>(*this, KindOf(c.window_class));
  }
}

QtDialog::~QtDialog() { toolkit_.DialogGone(this); }

QDialog* QtDialog::Widget() const { return OnUiThread() ? window_.get() : nullptr; }

void QtDialog::BuildWidgets() {
  // The template's caption bar and system menu, and no minimise or maximise
  // box.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if ((template_.style & kWsSysMenu) != 0) flags |= Qt::WindowCloseButtonHint;
  window_ = std::make_unique<Window>(*this, flags);
  window_->setObjectName(DialogObjectName(template_.id));
  window_->setWindowTitle(Q(template_.caption));
  window_->setFont(TemplateFont(template_.font));

  const DialogBaseUnits units = MeasureDialogBaseUnits(window_->font());
  window_->setFixedSize(DialogUnitsToPixels(units, 0, 0, template_.cx, template_.cy).size());

  // Created in template order, which is also the tab order.
  for (const auto& c : template_.controls) {
    QWidget* widget = nullptr;
    switch (KindOf(c.window_class)) {
      case ControlKind::Button: {
        auto* button = new QPushButton(Q(c.text), window_.get());
        // Enter is the dialog's to dispatch (keyPressEvent above).
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, window_.get(),
                         [this, id = c.id] { handler_.OnCommand(id); });
        widget = button;
        break;
      }
      case ControlKind::Label: {
        auto* label = new QLabel(LabelText(c.text), window_.get());
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(((c.style & kSsCenter) != 0 ? Qt::AlignHCenter : Qt::AlignLeft) |
                            Qt::AlignTop);
        widget = label;
        break;
      }
      case ControlKind::Progress: {
        auto* bar = new QProgressBar(window_.get());
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(false);
        widget = bar;
        break;
      }
      case ControlKind::Other:
        widget = new QWidget(window_.get());
        break;
    }
    widget->setObjectName(ControlObjectName(c.id));
    widget->setGeometry(DialogUnitsToPixels(units, c.x, c.y, c.cx, c.cy));
    widget->setFocusPolicy((c.style & kWsTabStop) != 0 ? Qt::StrongFocus : Qt::NoFocus);
    widget->setEnabled((c.style & kWsDisabled) == 0);
    widget->setVisible((c.style & kWsVisible) != 0);
    controls_[c.id]->Attach(widget);
  }
}

// Receives the wake-ups on the GUI thread. It never reads the event it is
// given: the event is made on the posting thread and handed over by Qt's own
// queue, whose locking a thread checker cannot see; the first thing the
// wake-up does is take the call queue's mutex, under which the event was made.
class QtDialog::Pump : public QObject {
 public:
  explicit Pump(CallQueue& calls) : calls_(calls) {}

 protected:
  void customEvent(QEvent* /*unread*/) override { calls_.RunOne(); }

 private:
  CallQueue& calls_;
};

int QtDialog::RunModal() {
  if (QApplication::instance() == nullptr ||
      QThread::currentThread() != QApplication::instance()->thread()) {
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return -1;  // one modal run per window
    started_ = true;
  }
  BuildWidgets();
  // One wake-up per queued call, made under the queue's lock: an empty event
  // posted to the pump. Each runs one call, so a call that opens a nested
  // loop (a message box) leaves the later ones to that loop.
  auto* pump = new Pump(calls_);
  calls_.Open([pump] { QCoreApplication::postEvent(pump, new QEvent(QEvent::User)); });

  if (handler_.OnInitDialog()) {
    for (const auto& c : template_.controls) {
      QWidget* widget = window_->findChild<QWidget*>(ControlObjectName(c.id));
      if (widget != nullptr && (c.style & kWsTabStop) != 0 && widget->isEnabled() &&
          !widget->isHidden()) {
        widget->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
  bool ended_early = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_early = end_requested_;
  }
  if (!ended_early) window_->exec();

  // Calls still queued never run; whoever waits for one is let go. No
  // wake-up is made after this, so the pump can go with its pending ones.
  calls_.Close();
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = result_;
  }
  delete pump;
  window_.reset();
  return result;
}

void QtDialog::EndDialog(int result) {
  if (!CheckThread()) return;
  // Qt may still hand over wake-ups it holds before exec returns; they must
  // find nothing to run.
  calls_.Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end_requested_ = true;
    result_ = result;
  }
  // The widget's own done() ends exec; accept/reject are the handler's.
  if (window_ != nullptr) window_->QDialog::done(result);
}

DialogControl* QtDialog::GetDlgItem(int id) {
  if (!CheckThread()) return nullptr;
  auto it = controls_.find(id);
  return it != controls_.end() ? it->second.get() : nullptr;
}

void QtDialog::SetWindowText(const std::u16string& text) {
  if (CheckThread()) window_->setWindowTitle(Q(text));
}

void QtDialog::SetIcon(const IconImage& icon, bool big) {
  if (!CheckThread()) return;
  QIcon current = window_->windowIcon();
  const QPixmap pixmap = QPixmap::fromImage(ToImage(icon));
  // The large icon at its size; the small one as the platform's small icon.
  current.addPixmap(big ? pixmap : pixmap.scaled(16, 16, Qt::KeepAspectRatio,
                                                  Qt::SmoothTransformation));
  window_->setWindowIcon(current);
}

int QtDialog::MessageBox(const std::u16string& text, const std::u16string& caption,
                         MessageBoxButtons buttons) {
  if (!CheckThread()) return kIdCancel;
  toolkit_.MatchQtTexts();
  const bool ok_cancel = buttons != MessageBoxButtons::Ok;
  QMessageBox box(QMessageBox::NoIcon, Q(caption), Q(text),
                  ok_cancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok,
                  window_.get());
  box.setObjectName(QStringLiteral("messageBox"));
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(buttons == MessageBoxButtons::OkCancelDefaultCancel ? QMessageBox::Cancel
                                                                           : QMessageBox::Ok);
  // Escape answers Cancel where there is one, else OK, as the platform does.
  box.setEscapeButton(ok_cancel ? QMessageBox::Cancel : QMessageBox::Ok);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  if (clicked == nullptr) return ok_cancel ? kIdCancel : kIdOk;
  return box.standardButton(clicked) == QMessageBox::Cancel ? kIdCancel : kIdOk;
}

FileDialogResult QtDialog::ShowFileOpenDialog(const FileDialogRequest& request) {
  FileDialogResult result;
  if (!CheckThread()) return result;
  toolkit_.MatchQtTexts();
  const QString directory =
      request.initial_dir.empty() ? QDir::currentPath() : Q(request.initial_dir);
  QFileDialog dialog(window_.get(), QString(), directory);
  dialog.setObjectName(QStringLiteral("fileDialog"));
  dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  dialog.setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  const QStringList filters = FileDialogFilters(request.filter);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  // A default extension with wildcards ("*.*") names no extension to add.
  const QString extension = Q(request.default_ext);
  if (!extension.isEmpty() && !extension.contains(QLatin1Char('*')) &&
      !extension.contains(QLatin1Char('?'))) {
    dialog.setDefaultSuffix(extension.startsWith(QLatin1Char('.')) ? extension.mid(1) : extension);
  }
  // Qt's file dialog has no read-only check box to hide; the overwrite
  // question only concerns a save dialog.
  if (!request.open && (request.flags & kOfnOverwritePrompt) == 0) {
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
  }
  if (!request.initial_file.empty()) dialog.selectFile(Q(request.initial_file));
  if (dialog.exec() != QDialog::Accepted) return result;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return result;
  result.answer = kIdOk;
  result.path = QDir::toNativeSeparators(QFileInfo(chosen.first()).absoluteFilePath())
                    .toStdU16String();
  return result;
}

bool QtDialog::Invoke(const std::function<void()>& call) { return calls_.Invoke(call); }

void QtDialog::Post(std::function<void()> call) { calls_.Post(std::move(call)); }

void QtDialog::PostDeviceChange(uint32_t event, uintptr_t data) {
  Post([this, event, data] { handler_.OnDeviceChange(event, data); });
}

// --- toolkit -------------------------------------------------------------------------------

QtToolkit::QtToolkit(std::function<uint16_t()> ui_language)
    : ui_language_(std::move(ui_language)) {}

QtToolkit::~QtToolkit() = default;

std::unique_ptr<DialogWindow> QtToolkit::CreateDialogWindow(const DialogTemplate& tmpl,
                                                            DialogHandler& handler) {
  if (QApplication::instance() == nullptr) return nullptr;
  auto dialog = std::make_unique<QtDialog>(*this, tmpl, handler);
  std::lock_guard<std::mutex> lock(mutex_);
  dialog_ = dialog.get();
  return dialog;
}

bool QtToolkit::MatchQtTexts() {
  if (QCoreApplication::instance() == nullptr) return false;
  const bool chinese = UserDefaultUILanguage() == kLangChinesePrc;
  if (chinese == (qt_texts_ != nullptr)) return true;
  if (!chinese) {
    QCoreApplication::removeTranslator(qt_texts_.get());
    qt_texts_.reset();
    return true;
  }
  auto texts = std::make_unique<QTranslator>();
  // qtbase holds the standard buttons' and the file dialog's texts.
  if (!texts->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                   QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(texts.get())) {
    return false;
  }
  qt_texts_ = std::move(texts);
  return true;
}

uint16_t QtToolkit::UserDefaultUILanguage() {
  std::function<uint16_t()> language;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    language = ui_language_;
  }
  return language ? language() : kLangEnglishUs;
}

void QtToolkit::SetUiLanguage(std::function<uint16_t()> ui_language) {
  std::lock_guard<std::mutex> lock(mutex_);
  ui_language_ = std::move(ui_language);
}

QtDialog* QtToolkit::Dialog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialog_;
}

void QtToolkit::DialogGone(QtDialog* dialog) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dialog_ == dialog) dialog_ = nullptr;
}
