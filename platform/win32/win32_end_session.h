// The system's requests to end the Windows program: a logoff or shutdown
// (WM_QUERYENDSESSION, WM_ENDSESSION, in the dialog's window procedure),
// and the console's close, logoff and shutdown events and Ctrl-C
// (SetConsoleCtrlHandler) where the program has a console. Each reaches the
// dialog as DialogHandler::OnEndRequest on its own thread: before the write
// it ends as on a close; during the write it stops after the block under
// way, the shutdown is held off meanwhile (the reason set while it writes
// is shown), and the window says where the receiver waits.
#pragma once

#include <functional>

class Win32Dialog;

// The dialog whose loop runs, for the console's events and the inhibitor
// (null: none). Set when the loop starts, cleared when it ends.
void SetRunningWin32Dialog(Win32Dialog* dialog);
// Runs `call` on the running dialog's thread, with its window; false when
// no dialog runs.
bool PostToRunningWin32Dialog(std::function<void(void* hwnd)> call);
