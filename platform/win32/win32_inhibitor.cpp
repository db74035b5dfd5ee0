#include "platform/win32/win32_inhibitor.h"

#include "diag/trace.h"
#include "platform/win32/win32_end_session.h"
#include "platform/win32/windows_api.h"

namespace {
const wchar_t* Why() { return reinterpret_cast<const wchar_t*>(kInhibitWhyWide); }
}  // namespace

void Win32Inhibitor::Take() {
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
    TraceRaw(u"no hold on the system's sleep: the update goes on without it\n");
  }
  // The reason belongs to a window, and is set on the window's own thread.
  PostToRunningWin32Dialog([](void* hwnd) {
    ShutdownBlockReasonCreate(static_cast<HWND>(hwnd), Why());
  });
}

void Win32Inhibitor::Drop() {
  SetThreadExecutionState(ES_CONTINUOUS);
  PostToRunningWin32Dialog(
      [](void* hwnd) { ShutdownBlockReasonDestroy(static_cast<HWND>(hwnd)); });
}
