// The window-toolkit seam on Qt 6 Widgets: the dialog built from its
// template (positions and sizes converted from dialog units with the dialog
// font's metrics), message boxes and the file-open dialog owned by it, and
// Invoke / Post from other threads to the thread that runs QApplication.
//
// A QApplication must exist before a dialog runs, and RunModal must be
// called on its thread: Qt has one GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

#include "platform/call_queue.h"
#include "platform/toolkit.h"
#include "res/resources.h"

class QDialog;
class QFont;
class QObject;
class QTranslator;
class QWidget;
class QtToolkit;

// The dialog font's base units, as the platform measures them: the average
// width of the 52 Latin letters, rounded, and the font's height.
struct DialogBaseUnits {
  int x = 0;
  int y = 0;
};
DialogBaseUnits MeasureDialogBaseUnits(const QFont& font);
// A rectangle in dialog units to pixels: x and width by base x / 4, y and
// height by base y / 8, each rounded to the nearest pixel.
QRect DialogUnitsToPixels(const DialogBaseUnits& units, int x, int y, int cx, int cy);
// The font a template names: its face (with a stand-in where the face is not
// installed), point size, weight and slant.
QFont TemplateFont(const DialogFont& font);

// The object name of a control's widget and of the dialog itself, so tests
// and tools can find them.
QString ControlObjectName(int control_id);
QString DialogObjectName(uint32_t template_id);

// The Qt filter list of a "label|pattern|...||" filter: a label that already
// ends with its pattern in parentheses is taken as it is.
QStringList FileDialogFilters(const std::u16string& filter);

class QtDialog : public DialogWindow {
 public:
  QtDialog(QtToolkit& toolkit, const DialogTemplate& tmpl, DialogHandler& handler);
  ~QtDialog() override;

  int RunModal() override;
  void EndDialog(int result) override;
  DialogControl* GetDlgItem(int id) override;
  void SetWindowText(const std::u16string& text) override;
  void SetIcon(const IconImage& icon, bool big) override;
  int MessageBox(const std::u16string& text, const std::u16string& caption,
                 MessageBoxButtons buttons) override;
  FileDialogResult ShowFileOpenDialog(const FileDialogRequest& request) override;
  bool Invoke(const std::function<void()>& call) override;
  void Post(std::function<void()> call) override;
  void PostDeviceChange(uint32_t event, uintptr_t data) override;

  // The dialog's widget while the loop runs, else null; GUI thread.
  QDialog* Widget() const;
  // The queue behind Invoke and Post; it also counts the window and control
  // calls refused by the window-call rule (platform/toolkit.h).
  CallQueue& Calls() { return calls_; }

  // For the dialog's widget.
  DialogHandler& Handler() { return handler_; }
  bool OnUiThread() const { return calls_.OnUiThread(); }

 private:
  class Control;
  class Window;
  class Pump;

  bool CheckThread() { return calls_.AdmitWindowCall(); }
  void BuildWidgets();

  QtToolkit& toolkit_;
  const DialogTemplate& template_;
  DialogHandler& handler_;
  std::map<int, std::unique_ptr<Control>> controls_;
  std::unique_ptr<Window> window_;

  std::mutex mutex_;
  bool started_ = false;
  bool end_requested_ = false;
  int result_ = 0;
  // Last: it goes first, while what its calls touch still exists.
  CallQueue calls_;
};

class QtToolkit : public Toolkit {
 public:
  // `ui_language` answers the user's interface language; it is asked anew on
  // every call.
  explicit QtToolkit(std::function<uint16_t()> ui_language);
  ~QtToolkit() override;

  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogTemplate& tmpl,
                                                   DialogHandler& handler) override;
  uint16_t UserDefaultUILanguage() override;
  void SetUiLanguage(std::function<uint16_t()> ui_language);

  // The dialog made last while it exists, or null.
  QtDialog* Dialog() const;

  // Qt's own texts (the standard buttons of message boxes, the file dialog)
  // in the user's interface language: Qt's translations for Chinese (PRC),
  // Qt's English otherwise. Done before each box and file dialog; GUI
  // thread. False when the translations are wanted but not installed: the
  // texts stay English.
  bool MatchQtTexts();

 private:
  friend class QtDialog;
  void DialogGone(QtDialog* dialog);

  mutable std::mutex mutex_;
  std::function<uint16_t()> ui_language_;
  QtDialog* dialog_ = nullptr;
  std::unique_ptr<QTranslator> qt_texts_;  // installed while the language is Chinese
};
