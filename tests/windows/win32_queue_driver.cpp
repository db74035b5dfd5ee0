// The call-queue rules on the Win32 toolkit, under Wine: the real modal
// dialog from the program's resources, MessageBoxW owned by it.
#include "platform/win32/win32_toolkit.h"
#include "platform/win32/windows_api.h"
#include "res/resource.h"
#include "res/resources.h"
#include "tests/toolkit/queue_driver.h"

namespace {

struct BoxSearch {
  HWND owner;
  HWND box;
};

BOOL CALLBACK FindOwnedBox(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<BoxSearch*>(param);
  if (GetWindow(hwnd, GW_OWNER) != search->owner) return TRUE;
  search->box = hwnd;
  return FALSE;
}

class Win32QueueDriver : public QueueDriver {
 public:
  std::unique_ptr<DialogWindow> MakeDialog(DialogHandler& handler) override {
    return toolkit_.CreateDialogWindow(UpdateDialogTemplate(), handler);
  }
  CallQueue& Calls(DialogWindow& window) override {
    return static_cast<Win32Dialog&>(window).Calls();
  }
  bool NestedLoops() const override { return true; }
  bool CancelMessageBox(DialogWindow& window) override {
    // The box is the window on this thread that the dialog owns.
    BoxSearch search{static_cast<HWND>(window.NativeWindow()), nullptr};
    EnumThreadWindows(GetCurrentThreadId(), FindOwnedBox, reinterpret_cast<LPARAM>(&search));
    if (search.box == nullptr) return false;
    PostMessageW(search.box, WM_COMMAND, IDCANCEL, 0);
    return true;
  }
  int ProgressPosition(DialogWindow& window) override {
    HWND bar = GetDlgItem(static_cast<HWND>(window.NativeWindow()), IDC_PROGRESS);
    return bar != nullptr ? static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)) : -1;
  }
  void Settle() override {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }

 private:
  Win32Toolkit toolkit_;
};

}  // namespace

std::unique_ptr<QueueDriver> MakeQueueDriver() { return std::make_unique<Win32QueueDriver>(); }
