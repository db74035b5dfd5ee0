// The stop policy's holders on Windows, fed by the console's control
// events instead of signals (AnswerConsoleEvents), and by the session's end
// as a program with windows is told of it.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/console/stop_signals.h"

namespace {
// The Linux numbers of the signals each event stands for, so that the exit
// statuses are the same on both systems.
constexpr int kHangup = 1;
constexpr int kInterrupt = 2;
constexpr int kQuit = 3;
constexpr int kTerminate = 15;

std::atomic<int> g_interrupts{0};
std::atomic<int> g_termination{0};
std::atomic<int> g_holding{0};
std::mutex g_mutex;
int g_holders = 0;

int SignalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return kInterrupt;
    case CTRL_BREAK_EVENT: return kQuit;
    case CTRL_CLOSE_EVENT: return kHangup;
    default: return kTerminate;  // logoff, shutdown
  }
}

// On a thread of its own, which the system starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int signal = SignalOf(event);
  if (g_holding.load() == 0) ExitProcess(static_cast<UINT>(StopSignals::ExitCode(signal)));
  if (signal == kInterrupt) {
    if (g_interrupts.load() < 1000) g_interrupts.fetch_add(1);
    return TRUE;
  }
  int none = 0;
  g_termination.compare_exchange_strong(none, signal);
  if (event == CTRL_BREAK_EVENT) return TRUE;
  // The console's close, a logoff or a shutdown ends the process as soon as
  // this returns: the program is given the time the system allows to stop
  // at its safe point, say where the receiver is and end by itself.
  Sleep(60000);
  return TRUE;
}
// A logoff or shutdown reaches a program that loads user32 (this one does,
// for the receiver's arrivals) as WM_QUERYENDSESSION and WM_ENDSESSION to
// its top-level windows, never as the console's events. A hidden window
// answers them: the end is held off while a write stops after its block,
// and a session that ends anyway is answered as the console's logoff.
LRESULT CALLBACK SessionWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) {
    if (g_holding.load() == 0) return TRUE;
    int none = 0;
    g_termination.compare_exchange_strong(none, kTerminate);
    return FALSE;
  }
  if (message == WM_ENDSESSION) {
    if (wparam != FALSE) OnConsoleEvent(CTRL_LOGOFF_EVENT);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Once, at the first hold, for the rest of the program's life: until then
// the session's end ends the program as the system would. The hold begins
// once the window is there to be told.
void StartSessionWindow() {
  static std::once_flag started;
  std::call_once(started, [] {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) return;
    std::thread([ready] {
      WNDCLASSW window_class{};
      window_class.lpfnWndProc = SessionWindowProc;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = L"VantrelUpdateSession";
      RegisterClassW(&window_class);
      // Without a desktop (a service) there is none, and no session to end.
      HWND hwnd = CreateWindowExW(0, window_class.lpszClassName, L"vantrel-update", 0, 0, 0, 0,
                                  0, nullptr, nullptr, window_class.hInstance, nullptr);
      SetEvent(ready);
      MSG msg;
      while (hwnd != nullptr && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }).detach();
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
  });
}
}  // namespace

StopSignals::StopSignals() {
  StartSessionWindow();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_holders++ == 0) {
    g_interrupts = 0;
    g_termination = 0;
    g_holding = 1;
  }
  interrupts_before_ = g_interrupts.load();
}

StopSignals::~StopSignals() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_holders == 0) g_holding = 0;
}

int StopSignals::Interrupts() const { return g_interrupts.load() - interrupts_before_; }
int StopSignals::Termination() const { return g_termination.load(); }
int StopSignals::ExitCode(int signal) { return 128 + signal; }
int StopSignals::InterruptSignal() { return kInterrupt; }

// A closed pipe fails the write on Windows; nothing to turn off.
void IgnoreClosedPipes() {}

void AnswerConsoleEvents() { SetConsoleCtrlHandler(&OnConsoleEvent, TRUE); }
