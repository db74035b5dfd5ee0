// CUpdateApp: the application object. It runs the main dialog modally and,
// when the dialog ends, the program ends.
#pragma once

class CUpdateDlg;
class HidPlatform;
class Toolkit;

class CUpdateApp {
 public:
  CUpdateApp() = default;

  // Runs the main dialog on `toolkit` over the receiver connection
  // `platform`, on the calling thread, until it ends; returns false, as there
  // is no application message loop to run after it.
  bool InitInstance(Toolkit& toolkit, HidPlatform& platform);

  // The main dialog while it runs; null otherwise.
  CUpdateDlg* m_pMainWnd = nullptr;
};

// The process-wide application object.
extern CUpdateApp theApp;
