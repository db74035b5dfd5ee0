#include "platform/win32/win32_end_session.h"

#include <mutex>

#include "platform/win32/win32_toolkit.h"
#include "platform/win32/windows_api.h"

namespace {
std::mutex g_mutex;
Win32Dialog* g_dialog = nullptr;
// Set while no dialog's loop runs: a console event waits for it.
HANDLE g_loop_over = nullptr;
// How long a console close, logoff or shutdown waits for an update to
// stop after its block: the system ends the process after about 5 s.
constexpr DWORD kConsoleEndWaitMs = 4500;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_dialog == nullptr) return FALSE;  // no dialog: as the system would have it
    // The request itself, on the dialog's thread.
    Win32Dialog* dialog = g_dialog;
    dialog->Post([dialog] { dialog->Handler().OnEndRequest(); });
  }
  // The process ends once this returns from a close, logoff or shutdown:
  // the update is given the time to stop after its block.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(g_loop_over, kConsoleEndWaitMs);
  }
  return TRUE;
}
}  // namespace

void SetRunningWin32Dialog(Win32Dialog* dialog) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_loop_over == nullptr) g_loop_over = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  const bool was_running = g_dialog != nullptr;
  g_dialog = dialog;
  if (dialog != nullptr && !was_running) {
    ResetEvent(g_loop_over);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  } else if (dialog == nullptr && was_running) {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    SetEvent(g_loop_over);
  }
}

bool PostToRunningWin32Dialog(std::function<void(void* hwnd)> call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_dialog == nullptr) return false;
  Win32Dialog* dialog = g_dialog;
  dialog->Post([dialog, call = std::move(call)] {
    if (dialog->NativeWindow() != nullptr) call(dialog->NativeWindow());
  });
  return true;
}
