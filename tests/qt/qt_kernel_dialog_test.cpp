// The desktop program's dialog on the Linux back end (hidraw, udev, the lock
// files) with two receivers on a real kernel: run in the wine64 tier's guest
// by tests/kernel/qt-dialog-guest.sh, beside two virtual receivers, which
// judges each case by what each receiver recorded. This program is the
// user: one click on the button (in the second case more while the
// receiver is switched: at once, and after each change of devices the
// dialog hears, until the file is asked for), the file, the confirmation,
// the success box, and Escape once a receiver is back. What the user did
// and saw is printed as it happens, "qt-dialog: +<seconds> <what>"; the
// receiver the window showed at the first click as "the window shows
// <node>".
//
// Environment: VU_QT_FIRMWARE, the firmware file to choose; VU_QT_TRACE,
// where the dialog's trace goes (optional).
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/update.h"
#include "platform/linux/file_update_locks.h"
#include "platform/linux/linux_hid_platform.h"
#include "platform/qt/qt_logind_inhibitor.h"
#include "qt_fixture.h"

namespace {

// Each step (the switch, the write of 90 blocks, the return) takes about a
// second under emulation, ten on a busy machine; this only bounds a step
// that never comes.
constexpr auto kStepLimit = std::chrono::seconds(60);

// The dialog's handler with every device change it handled told afterwards.
class DeviceChangeTap : public DialogHandler {
 public:
  DeviceChangeTap(DialogHandler& inner, std::function<void(uint32_t)> heard)
      : inner_(inner), heard_(std::move(heard)) {}
  bool OnInitDialog() override { return inner_.OnInitDialog(); }
  void OnCommand(int control_id) override { inner_.OnCommand(control_id); }
  bool OnDeviceChange(uint32_t event, uintptr_t data) override {
    const bool handled = inner_.OnDeviceChange(event, data);
    heard_(event);
    return handled;
  }
  void OnOK() override { inner_.OnOK(); }
  void OnCancel() override { inner_.OnCancel(); }
  void OnClose() override { inner_.OnClose(); }
  void OnSessionEnd() override { inner_.OnSessionEnd(); }
  void OnPaint(PaintContext& paint) override { inner_.OnPaint(paint); }
  const IconImage* OnQueryDragIcon() override { return inner_.OnQueryDragIcon(); }
  bool OnEndRequest() override { return inner_.OnEndRequest(); }

 private:
  DialogHandler& inner_;
  std::function<void(uint32_t)> heard_;
};

// The desktop program's toolkit in English, its window telling each hint
// shown and each device change the dialog handled (GUI thread).
class GuestToolkit : public QtToolkit {
 public:
  GuestToolkit() : QtToolkit([] { return kLangEnglishUs; }) {}

  std::function<void()> on_hint;
  std::function<void(uint32_t event)> on_device_change;

  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogTemplate& tmpl,
                                                   DialogHandler& handler) override {
    tap_ = std::make_unique<DeviceChangeTap>(handler, [this](uint32_t event) {
      if (on_device_change) on_device_change(event);
    });
    std::unique_ptr<DialogWindow> inner = QtToolkit::CreateDialogWindow(tmpl, *tap_);
    if (inner == nullptr) return nullptr;
    return std::make_unique<TextReportingWindow>(
        std::move(inner),
        [this](int id) {
          if (id == IDC_HINT && on_hint) on_hint();
        },
        nullptr);
  }

 private:
  std::unique_ptr<DeviceChangeTap> tap_;
};

class Say {
 public:
  Say() { clock_.start(); }
  void operator()(const std::string& what) {
    std::printf("qt-dialog: +%.3f %s\n", static_cast<double>(clock_.elapsed()) / 1000.0,
                what.c_str());
    std::fflush(stdout);
  }

 private:
  QElapsedTimer clock_;
};

std::string OneLine(QString text) {
  return text.replace(QLatin1Char('\n'), QStringLiteral(" | ")).toStdString();
}

// The whole update as the user goes through it; with `impatient`, clicking
// again while the receiver is switched.
void UpdateThroughTheWindow(bool impatient) {
  const char* firmware = std::getenv("VU_QT_FIRMWARE");
  ASSERT_NE(firmware, nullptr) << "VU_QT_FIRMWARE names no firmware file";
  const QFileInfo file(QString::fromLocal8Bit(firmware));
  ASSERT_TRUE(file.isFile()) << firmware;
  // The file dialog opens in the current directory.
  ASSERT_TRUE(QDir::setCurrent(file.absolutePath()));

  // Closed only once the sink is no longer installed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(nullptr, &std::fclose);
  if (const char* path = std::getenv("VU_QT_TRACE")) trace_file.reset(std::fopen(path, "w"));
  StreamTraceSink trace(trace_file.get());
  ScopedTraceSink scoped_trace(trace_file != nullptr ? &trace : nullptr);

  // As the desktop program has them.
  GuestToolkit toolkit;
  QtLogindInhibitor inhibitor("vantrel-update-gui");
  toolkit.SetWriteInhibitor(&inhibitor);
  LinuxHidPlatform platform;
  FileUpdateLocks file_locks;
  UpdateLocking locking;
  locking.locks = &file_locks;
  locking.key_of = [](const std::u16string& path) { return HidrawPort(Utf16ToUtf8(path)); };

  Say say;
  CUpdateDlg* dlg = nullptr;
  QDialog* widget = nullptr;
  auto control = [&](int id) {
    return widget != nullptr ? widget->findChild<QWidget*>(ControlObjectName(id)) : nullptr;
  };
  auto button = [&] { return qobject_cast<QPushButton*>(control(IDC_USB_UPDATE)); };
  auto button_on = [&] { return button() != nullptr && button()->isEnabled(); };
  auto hint = [&] {
    const auto* label = qobject_cast<QLabel*>(control(IDC_HINT));
    return label != nullptr ? OneLine(label->text()) : std::string();
  };
  // The session is the worker's while one runs.
  auto state = [&] {
    const std::string receiver =
        dlg->UpdateRunning() ? std::string("the worker's")
                             : "the receiver " + Utf16ToUtf8(dlg->Session().Hid().DevicePath());
    return std::string(button_on() ? "the button on" : "the button off") + ", " + receiver +
           ", hint \"" + hint() + "\"";
  };

  // From the first click until the file is asked for: the receiver is
  // being switched, and a click then must switch no other.
  bool switching = false;
  int clicks = 0;
  auto click_again = [&](const std::string& when) {
    // Not through a box or the file dialog on top of the window.
    if (!impatient || !switching || QApplication::activeModalWidget() != widget) return;
    ++clicks;
    say("click " + std::to_string(clicks) + " (" + when + "): " + state());
    ClickButton(button());
  };
  toolkit.on_hint = [&] {
    if (widget != nullptr) say("hint \"" + hint() + "\"");
  };
  toolkit.on_device_change = [&](uint32_t event) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", event);
    say(std::string("device change ") + code + " handled: " + state());
    // With the window as its context: never after the window has gone.
    if (switching) QTimer::singleShot(0, widget, [&] { click_again("after a device change"); });
  };

  ScriptedUser user(kStepLimit);
  user.Then("the receiver in application mode enables the button", [&] { return button_on(); },
            [&] {
              say("the window shows " + Utf16ToUtf8(dlg->Session().Hid().DevicePath()));
              switching = true;
              ++clicks;
              say("click 1: " + state());
              ClickButton(button());
              // A double click.
              QTimer::singleShot(0, widget, [&] { click_again("at once"); });
            })
      .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
            [&] {
              switching = false;
              say("the file dialog: " + state());
              ChooseFile(Modal<QFileDialog>(), file.fileName());
            })
      .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
            [&] {
              say("box \"" + OneLine(Modal<QMessageBox>()->text()) + "\": OK");
              AnswerBox(QMessageBox::Ok);
            })
      .Then("the success message",
            [&] {
              auto* box = Modal<QMessageBox>();
              return box != nullptr && box->standardButtons() == QMessageBox::Ok;
            },
            [&] {
              say("box \"" + OneLine(Modal<QMessageBox>()->text()) + "\": OK");
              AnswerBox(QMessageBox::Ok);
            })
      // Or whatever the dialog shows instead: a file asked for by itself,
      // another box. Said, refused, and the window closed.
      .Then("a receiver back in application mode enables the button",
            [&] { return button_on() || QApplication::activeModalWidget() != widget; },
            [&] {
              if (auto* files = Modal<QFileDialog>()) {
                ADD_FAILURE() << "a file dialog opened by itself after the update";
                say("a file dialog opened by itself: cancelled; " + state());
                files->reject();
              } else if (auto* box = Modal<QMessageBox>()) {
                ADD_FAILURE() << "a box after the update: " << OneLine(box->text());
                say("box \"" + OneLine(box->text()) + "\" after the update: cancelled");
                box->reject();
              } else {
                say("back: " + state() + "; Escape");
              }
              QTest::keyClick(widget, Qt::Key_Escape);
            });

  const bool ended = theApp.InitInstance(
      toolkit, platform, locking, [&](CUpdateDlg&) { say("the dialog ended"); },
      [&](CUpdateDlg& starting) {
        dlg = &starting;
        QTimer::singleShot(0, [&] {
          widget = toolkit.Dialog() != nullptr ? toolkit.Dialog()->Widget() : nullptr;
          say("the window: " + state());
        });
        user.Start();
      });
  EXPECT_FALSE(ended);
  EXPECT_TRUE(user.Finished()) << user.Failure();
}

TEST(QtKernelDialog, OneClickUpdatesTheReceiverShown) { UpdateThroughTheWindow(false); }

TEST(QtKernelDialog, ClicksWhileTheReceiverIsSwitchedSwitchNoOther) {
  UpdateThroughTheWindow(true);
}

}  // namespace
