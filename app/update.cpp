#include "app/update.h"

#include "ui/updatedlg.h"

CUpdateApp theApp;

bool CUpdateApp::InitInstance(Toolkit& toolkit, HidPlatform& platform) {
  {
    CUpdateDlg dlg(platform, toolkit);
    m_pMainWnd = &dlg;
    // Which command ended the dialog does not matter: the program ends.
    dlg.DoModal();
    m_pMainWnd = nullptr;
  }
  return false;
}
