// The main dialog on the Qt toolkit over the simulated bus. Qt has one GUI
// thread, the test's main thread, so the test plays the user from inside the
// event loop: a script of steps, each waiting for its condition (polled by a
// timer, which also runs inside the nested loops of message boxes and the
// file dialog) and then acting through the widgets.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/update_fixture.h"
#include "platform/qt/qt_toolkit.h"
#include "ui/lang.h"

inline QString Qs(const std::u16string& text) { return QString::fromStdU16String(text); }

// What a resource text looks like in a Qt label.
inline QString AsLabel(const std::u16string& text) {
  return Qs(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The dialog's window as the toolkit makes it, with each text the dialog
// gives a control reported once the widget shows it (GUI thread): Qt's
// labels tell nobody of a new text.
class TextReportingWindow : public DialogWindow {
 public:
  using TextSet = std::function<void(int control_id)>;
  TextReportingWindow(std::unique_ptr<DialogWindow> inner, TextSet text_set,
                      std::function<void()> widgets_made)
      : inner_(std::move(inner)), text_set_(std::move(text_set)),
        widgets_made_(std::move(widgets_made)) {}

  int RunModal() override { return inner_->RunModal(); }
  void EndDialog(int result) override { inner_->EndDialog(result); }
  DialogControl* GetDlgItem(int id) override {
    DialogControl* control = inner_->GetDlgItem(id);
    if (control == nullptr) return nullptr;
    // The first control asked for: the widgets exist, the handler's
    // initialisation is about to set them.
    if (widgets_made_) std::exchange(widgets_made_, nullptr)();
    auto& wrapped = controls_[id];
    if (!wrapped) wrapped = std::make_unique<Control>(*control, [this, id] { text_set_(id); });
    return wrapped.get();
  }
  void SetWindowText(const std::u16string& text) override { inner_->SetWindowText(text); }
  void SetIcon(const IconImage& icon, bool big) override { inner_->SetIcon(icon, big); }
  int MessageBox(const std::u16string& text, const std::u16string& caption,
                 MessageBoxButtons buttons) override {
    return inner_->MessageBox(text, caption, buttons);
  }
  FileDialogResult ShowFileOpenDialog(const FileDialogRequest& request) override {
    return inner_->ShowFileOpenDialog(request);
  }
  bool Invoke(const std::function<void()>& call) override { return inner_->Invoke(call); }
  void Post(std::function<void()> call) override { inner_->Post(std::move(call)); }
  void PostDeviceChange(uint32_t event, uintptr_t data) override {
    inner_->PostDeviceChange(event, data);
  }
  void* NativeWindow() const override { return inner_->NativeWindow(); }

 private:
  class Control : public DialogControl {
   public:
    Control(DialogControl& inner, std::function<void()> text_set)
        : inner_(inner), text_set_(std::move(text_set)) {}
    void SetText(const std::u16string& text) override {
      inner_.SetText(text);
      text_set_();
    }
    void Enable(bool enabled) override { inner_.Enable(enabled); }
    void Show(bool visible) override { inner_.Show(visible); }
    void SetRange(uint16_t lower, uint16_t upper) override { inner_.SetRange(lower, upper); }
    void SetPos(int position) override { inner_.SetPos(position); }

   private:
    DialogControl& inner_;
    std::function<void()> text_set_;
  };

  std::unique_ptr<DialogWindow> inner_;
  TextSet text_set_;
  std::function<void()> widgets_made_;
  std::map<int, std::unique_ptr<Control>> controls_;
};

// Records the span of each worker thread in the bus's transfer log.
class RecordingQtToolkit : public QtToolkit {
 public:
  explicit RecordingQtToolkit(SimHidBus& bus, uint16_t language)
      : QtToolkit([language] { return language; }), bus_(bus) {}

  // Called on the GUI thread when the dialog's widgets exist, and after
  // each text the dialog gives one of its controls.
  std::function<void()> on_widgets;
  std::function<void(int control_id)> on_text;

  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogTemplate& tmpl,
                                                   DialogHandler& handler) override {
    std::unique_ptr<DialogWindow> inner = QtToolkit::CreateDialogWindow(tmpl, handler);
    if (inner == nullptr) return nullptr;
    return std::make_unique<TextReportingWindow>(
        std::move(inner), [this](int id) { if (on_text) on_text(id); },
        [this] { if (on_widgets) on_widgets(); });
  }

  struct WorkerSpan {
    std::thread::id thread;
    size_t first_transfer = 0;  // transfers before the worker began
    size_t end_transfer = 0;    // transfers when it ended
  };

  std::unique_ptr<ThreadHandle> CreateThread(std::function<void()> entry) override {
    ++started_;
    return QtToolkit::CreateThread([this, entry = std::move(entry)] {
      WorkerSpan span;
      span.thread = std::this_thread::get_id();
      span.first_transfer = bus_.TransferCount();
      entry();
      span.end_transfer = bus_.TransferCount();
      std::lock_guard<std::mutex> lock(mutex_);
      spans_.push_back(span);
    });
  }

  uint32_t Started() const { return started_.load(); }
  std::vector<WorkerSpan> Spans() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return spans_;
  }

 private:
  SimHidBus& bus_;
  std::atomic<uint32_t> started_{0};
  mutable std::mutex mutex_;
  std::vector<WorkerSpan> spans_;
};

// The user: steps run in order from a timer on the GUI thread.
class ScriptedUser {
 public:
  using Condition = std::function<bool()>;
  using Action = std::function<void()>;

  // Generous: a receiver that leaves mid-write takes the worker seconds of
  // bounded reads to notice, longer under a sanitizer on a loaded machine.
  explicit ScriptedUser(std::chrono::milliseconds step_limit = 3 * kWait) : limit_(step_limit) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.setInterval(5);
  }

  // Waits for `ready`, then runs `act`.
  ScriptedUser& Then(std::string what, Condition ready, Action act = [] {}) {
    steps_.push_back(Step{std::move(what), std::move(ready), std::move(act)});
    return *this;
  }

  void Start() {
    clock_.start();
    timer_.start();
  }
  bool Finished() const { return steps_.empty() && failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  // The step being waited for, or empty.
  std::string Waiting() const { return steps_.empty() ? std::string() : steps_.front().what; }

 private:
  struct Step {
    std::string what;
    Condition ready;
    Action act;
  };

  void Tick() {
    // An action that runs a nested loop must not be re-entered.
    if (busy_) return;
    struct Busy {
      bool& flag;
      explicit Busy(bool& f) : flag(f) { flag = true; }
      ~Busy() { flag = false; }
    } busy(busy_);
    if (!failure_.empty()) {
      Unwind();
      return;
    }
    if (steps_.empty()) {
      timer_.stop();
      return;
    }
    if (!steps_.front().ready()) {
      if (clock_.elapsed() > limit_.count()) {
        failure_ = "timed out waiting for: " + steps_.front().what;
        ADD_FAILURE() << failure_;
        steps_.clear();
      }
      return;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    clock_.restart();
    step.act();
  }

  // After a failure: answer every box with its escape and close the dialog
  // until the test's DoModal returns.
  void Unwind() {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        box->reject();
        return;
      }
      if (auto* file = qobject_cast<QFileDialog*>(modal)) {
        file->reject();
        return;
      }
      modal->close();
    }
  }

  std::chrono::milliseconds limit_;
  QTimer timer_;
  QElapsedTimer clock_;
  std::deque<Step> steps_;
  std::string failure_;
  bool busy_ = false;
};

// What happened to the dialog's button and success label, and which message
// boxes came, in order, recorded on the GUI thread as Qt delivers each
// change. A step runs when it sees its condition hold, which on a slow
// machine can be after a brief state has passed (the receiver back and the
// button on again before the step looks); each entry keeps the state of
// both controls at that moment, so what held then is read from the log.
//
// The filter sits on those widgets alone, never on the application: the
// wake-ups other threads post to the toolkit are not to be read on their
// way (the toolkit hands them over under its own lock).
class ControlLog : public QObject {
 public:
  enum class Kind { Button, Label, Box, Hint, File, Act };
  struct Entry {
    Kind kind;
    bool button_enabled;  // both controls as they were right after this change
    bool label_shown;
    QString text;  // a box's text, the hint's new text
    QString hint;  // the hint as it was right after this change
  };

  // From now on: the dialog's button and label, and the boxes it opens.
  void Attach(QDialog* dialog) {
    if (dialog == nullptr || dialog_ == dialog) return;
    dialog_ = dialog;
    dialog->installEventFilter(this);
    if (QWidget* button = Button()) button->installEventFilter(this);
    if (QWidget* label = Label()) label->installEventFilter(this);
  }

  const std::vector<Entry>& Entries() const { return entries_; }
  // Index of the first entry of `kind` at or after `from`, or -1.
  int Next(Kind kind, size_t from = 0) const {
    for (size_t i = from; i < entries_.size(); ++i) {
      if (entries_[i].kind == kind) return static_cast<int>(i);
    }
    return -1;
  }
  // The hint label's text changed (called by the dialog's window).
  void HintSet() {
    if (const QLabel* hint = Hint()) Add(Kind::Hint, hint->text());
  }
  // An act of the test's, between the dialog's changes.
  void Acted(const QString& what) { Add(Kind::Act, what); }
  // The hint's texts, in the order they were shown.
  QStringList Hints() const {
    QStringList out;
    for (const Entry& e : entries_) {
      if (e.kind == Kind::Hint) out << e.text;
    }
    return out;
  }
  // Index of the first entry at or after `from` that holds, or -1.
  int Find(const std::function<bool(const Entry&)>& holds, size_t from = 0) const {
    for (size_t i = from; i < entries_.size(); ++i) {
      if (holds(entries_[i])) return static_cast<int>(i);
    }
    return -1;
  }
  // Index of the last box with this text, or -1.
  int LastBox(const QString& text) const {
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].kind == Kind::Box && entries_[i].text == text) return static_cast<int>(i);
    }
    return -1;
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ChildAdded:
        // A box or file dialog being made: its Show tells which it is.
        if (object == dialog_) {
          QObject* child = static_cast<QChildEvent*>(event)->child();
          if (child->isWidgetType()) child->installEventFilter(this);
        }
        break;
      case QEvent::Show:
        if (auto* box = qobject_cast<QMessageBox*>(object)) Add(Kind::Box, box->text());
        if (qobject_cast<QFileDialog*>(object) != nullptr) Add(Kind::File, {});
        break;
      case QEvent::EnabledChange:
        if (object == Button()) Add(Kind::Button, {});
        break;
      case QEvent::ShowToParent:
      case QEvent::HideToParent:
        if (object == Label()) Add(Kind::Label, {});
        break;
      default: break;
    }
    return false;
  }

 private:
  QPushButton* Button() const {
    return dialog_->findChild<QPushButton*>(ControlObjectName(IDC_USB_UPDATE));
  }
  QLabel* Label() const { return dialog_->findChild<QLabel*>(ControlObjectName(IDC_STATIC)); }
  QLabel* Hint() const {
    return dialog_ != nullptr ? dialog_->findChild<QLabel*>(ControlObjectName(IDC_HINT)) : nullptr;
  }

  void Add(Kind kind, QString text) {
    const QPushButton* button = Button();
    const QLabel* label = Label();
    const QLabel* hint = Hint();
    entries_.push_back(Entry{kind, button != nullptr && button->isEnabled(),
                             label != nullptr && !label->isHidden(), std::move(text),
                             hint != nullptr ? hint->text() : QString()});
  }

  QDialog* dialog_ = nullptr;
  std::vector<Entry> entries_;
};

class QtDialogHarness {
 public:
  explicit QtDialogHarness(uint16_t language = kLangEnglishUs) : toolkit(bus, language) {
    // From the dialog's initialisation on: the widgets exist before it runs.
    toolkit.on_widgets = [this] { log.Attach(Widget()); };
    toolkit.on_text = [this](int id) {
      if (id == IDC_HINT) log.HintSet();
    };
  }

  ReceiverModel& AddReceiver(const ReceiverConfig& config) { return bus.AddReceiver(config); }

  // Makes the dialog and runs it on this (the GUI) thread while `user` acts;
  // returns what DoModal returned.
  int Run(ScriptedUser& user) {
    dlg = std::make_unique<CUpdateDlg>(bus, toolkit);
    if (before_run) before_run(*dlg);
    window = toolkit.Dialog();
    // The widgets exist once the loop runs.
    QTimer::singleShot(0, [this] {
      if (Widget() != nullptr) log.Attach(Widget());
    });
    user.Start();
    const int r = dlg->DoModal();
    // Let the worker that ended the dialog go before the dialog goes.
    dlg.reset();
    return r;
  }

  // GUI thread, while the loop runs.
  QDialog* Widget() const { return window != nullptr ? window->Widget() : nullptr; }
  template <typename T = QWidget>
  T* Control(int id) const {
    QDialog* w = Widget();
    return w != nullptr ? w->findChild<T*>(ControlObjectName(id)) : nullptr;
  }
  QPushButton* Button() const { return Control<QPushButton>(IDC_USB_UPDATE); }
  QProgressBar* Bar() const { return Control<QProgressBar>(IDC_PROGRESS); }
  QLabel* Done() const { return Control<QLabel>(IDC_STATIC); }

  bool ButtonEnabled() const { return Button() != nullptr && Button()->isEnabled(); }
  bool DoneShown() const { return Done() != nullptr && !Done()->isHidden(); }

  // Called with the dialog before its loop runs (its waits, its locks).
  std::function<void(CUpdateDlg&)> before_run;
  CaptureTraceSink trace;
  ScopedTraceSink scoped_trace{&trace};
  ControlLog log;  // from the start of the dialog's loop
  SimHidBus bus;
  RecordingQtToolkit toolkit;
  std::unique_ptr<CUpdateDlg> dlg;
  QtDialog* window = nullptr;
};

// Runs in a directory of its own: the file dialog opens in the current one.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.Path().string())));
  }
  void TearDown() override { QDir::setCurrent(QDir::tempPath()); }
  TempDir dir;
};

// The modal box or dialog on top, when it is of that type.
template <typename T>
T* Modal() {
  return qobject_cast<T*>(QApplication::activeModalWidget());
}

inline void ClickButton(QAbstractButton* button) {
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
}

// Types `name` into the file dialog's name field and presses its Open button.
inline void ChooseFile(QFileDialog* dialog, const QString& name) {
  ASSERT_NE(dialog, nullptr);
  auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(edit, nullptr);
  edit->clear();
  QTest::keyClicks(edit, name);
  auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  ASSERT_NE(buttons, nullptr);
  ClickButton(buttons->button(QDialogButtonBox::Open));
}

// Answers the message box on top with `which`.
inline void AnswerBox(QMessageBox::StandardButton which) {
  auto* box = Modal<QMessageBox>();
  ASSERT_NE(box, nullptr);
  ClickButton(box->button(which));
}
