// The call-queue rules on the headless toolkit. Its message boxes are
// answered from the script at once, with no nested loop.
#include "platform/headless/headless_toolkit.h"
#include "res/resource.h"
#include "tests/toolkit/queue_driver.h"

namespace {

class HeadlessQueueDriver : public QueueDriver {
 public:
  std::unique_ptr<DialogWindow> MakeDialog(DialogHandler& handler) override {
    return toolkit_.CreateDialogWindow(UpdateDialogTemplate(), handler);
  }
  CallQueue& Calls(DialogWindow& window) override {
    return static_cast<HeadlessDialog&>(window).Calls();
  }
  bool NestedLoops() const override { return false; }
  bool CancelMessageBox(DialogWindow&) override { return false; }
  int ProgressPosition(DialogWindow& window) override {
    return static_cast<HeadlessDialog&>(window).State().Control(IDC_PROGRESS).position;
  }
  void Settle() override {}

 private:
  HeadlessToolkit toolkit_;
};

}  // namespace

std::unique_ptr<QueueDriver> MakeQueueDriver() { return std::make_unique<HeadlessQueueDriver>(); }
