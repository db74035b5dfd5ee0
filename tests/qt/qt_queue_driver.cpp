// The call-queue rules on the Qt toolkit: the loop runs on the test's main
// thread, which is Qt's GUI thread; message boxes are Qt's own, modal.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QProgressBar>

#include "platform/qt/qt_toolkit.h"
#include "res/resource.h"
#include "tests/toolkit/queue_driver.h"

namespace {

// Drives a QtToolkit through the QueueDriver interface. The static casts to QtDialog are
// unchecked, so a window passed in must be one that MakeDialog of this toolkit returned.
class QtQueueDriver : public QueueDriver {
 public:
  QtQueueDriver() : toolkit_([] { return kLangEnglishUs; }) {}

  std::unique_ptr<DialogWindow> MakeDialog(DialogHandler& handler) override {
    return toolkit_.CreateDialogWindow(UpdateDialogTemplate(), handler);
  }
  CallQueue& Calls(DialogWindow& window) override {
    return static_cast<QtDialog&>(window).Calls();
  }
  bool NestedLoops() const override { return true; }
  bool CancelMessageBox(DialogWindow&) override {
    // Only the active modal widget is tried. With none, one that is no QMessageBox, or a box
    // without a Cancel button, such as one with OK alone, nothing is clicked and the result is
    // false.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || box->button(QMessageBox::Cancel) == nullptr) return false;
    box->button(QMessageBox::Cancel)->click();
    return true;
  }
  int ProgressPosition(DialogWindow& window) override {
    QDialog* widget = static_cast<QtDialog&>(window).Widget();
    // The bar is found by its object name; -1 means no widget or no such bar, as distinct from a
    // bar at 0.
    auto* bar = widget != nullptr ? widget->findChild<QProgressBar*>(ControlObjectName(IDC_PROGRESS))
                                  : nullptr;
    return bar != nullptr ? bar->value() : -1;
  }
  void Settle() override {
    // Neither call waits for new events, so work posted later by another thread needs another
    // Settle.
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
  }

 private:
  QtToolkit toolkit_;
};

}  // namespace

std::unique_ptr<QueueDriver> MakeQueueDriver() { return std::make_unique<QtQueueDriver>(); }
