// CUpdateApp: the application object. It runs the main dialog modally and,
// when the dialog ends, the program ends.
#pragma once

#include <functional>
#include <string>

class CUpdateDlg;
class UpdateLocks;
class HidPlatform;
class Toolkit;

// One updater per receiver: the locks the dialog takes, keyed by the port
// of an interface path.
struct UpdateLocking {
  UpdateLocks* locks = nullptr;
  std::function<std::string(const std::u16string&)> key_of;
};

// Called once the dialog's loop has ended, before the dialog goes: a demo
// or a test reads what the dialog last knew of the receiver.
using DialogEnded = std::function<void(CUpdateDlg&)>;
// Called once the dialog is made, before its loop runs: a front end that
// follows each update sets the dialog's hooks (the web page's recording).
using DialogStarting = std::function<void(CUpdateDlg&)>;

class CUpdateApp {
 public:
  CUpdateApp() = default;

  // Runs the main dialog on `toolkit` over the receiver connection
  // `platform`, on the calling thread, until it ends; returns false, as there
  // is no application message loop to run after it.
  bool InitInstance(Toolkit& toolkit, HidPlatform& platform, const UpdateLocking& locking = {},
                    const DialogEnded& ended = nullptr,
                    const DialogStarting& starting = nullptr);
};

// The process-wide application object.
extern CUpdateApp theApp;
