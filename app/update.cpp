#include "app/update.h"

#include "ui/updatedlg.h"

CUpdateApp theApp;

bool CUpdateApp::InitInstance(Toolkit& toolkit, HidPlatform& platform,
                              const UpdateLocking& locking, const DialogEnded& ended,
                              const DialogStarting& starting) {
  {
    CUpdateDlg dlg(platform, toolkit);
    if (locking.locks != nullptr) dlg.UseUpdateLocks(locking.locks, locking.key_of);
    if (starting) starting(dlg);
    // Which command ended the dialog does not matter: the program ends.
    dlg.DoModal();
    if (ended) ended(dlg);
  }
  return false;
}
