// The probe of a receiver just found: its kind, its version, and in boot
// mode the start of the update worker.
#include "diag/trace.h"
#include "firmware/update_state.h"
#include "protocol/command.h"
#include "protocol/transactions.h"
#include "ui/control.h"
#include "ui/updatedlg.h"

void CUpdateDlg::CheckDevice() {
  const DevInfo* dev_info_ptr = GetDevInfo();
  VU_TRACE(TraceSource::UpdateDlg, "dev_info_ptr vid 0x%x  pid 0x%x\n", dev_info_ptr->vid,
           dev_info_ptr->pid);
  if (dev_info_ptr->vid != kReceiverVendorId) return;

  if (dev_info_ptr->pid == kAppModeProductId) {
    if (!m_hid.OpenChannels()) return;
    uint8_t temp[8] = {};
    if (!AppGetPID(m_hid, temp, 8)) return;
    const uint16_t dev_pid = static_cast<uint16_t>(LoadLe32(temp) & 0xFFFF);
    const uint32_t version = LoadLe32(temp + 4);
    app_version = version & 0x7FFFFFFF;
    VU_TRACE(TraceSource::UpdateDlg, "Get_Version dev_pid 0x%x  app_version 0x%x\n", dev_pid,
             version);
    const uint16_t kind = KindForProductCode(dev_pid);
    if (kind != 0) {
      SetDeviceKind(kind);
      update_button->EnableWindow(true);
    }
    return;
  }

  if (dev_info_ptr->pid == kBootModeProductId) {
    // One worker at a time; the dialog holds device changes while one runs,
    // so this only guards against a caller that does not.
    if (UpdateRunning()) return;
    if (!m_hid.OpenChannels()) return;
    uint8_t reply[2] = {};
    if (!BootGetPID(m_hid, reply, 2)) return;
    const uint16_t kind = KindForProductCode(LoadLe16(reply));
    if (kind == 0) return;
    SetDeviceKind(kind);
    m_hUpdateThread = toolkit_.CreateThread([] { UpdateThreadProc(nullptr); });
  }
}
