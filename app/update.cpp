#include "app/update.h"

#include "ui/updatedlg.h"

CUpdateApp theApp;

bool CUpdateApp::InitInstance(Toolkit& toolkit, HidPlatform& platform,
                              const UpdateLocking& locking) {
  {
    CUpdateDlg dlg(platform, toolkit);
    if (locking.locks != nullptr) dlg.UseUpdateLocks(locking.locks, locking.key_of);
    m_pMainWnd = &dlg;
    // Which command ended the dialog does not matter: the program ends.
    dlg.DoModal();
    m_pMainWnd = nullptr;
  }
  return false;
}
