#include "ui/updatedlg.h"

#include <cstring>

#include "diag/trace.h"
#include "firmware/update_state.h"
#include "protocol/command.h"
#include "res/resources.h"
#include "ui/control.h"
#include "ui/lang.h"

CUpdateDlg::CUpdateDlg(HidPlatform& platform, Toolkit& toolkit)
    : toolkit_(toolkit),
      window_(toolkit.CreateDialogWindow(UpdateDialogTemplate(), *this)),
      m_hid(platform) {
  m_hIcon = toolkit_.LoadIcon(IDI_UPDATE);
  update_dlg = this;
  m_hUpdateThread = nullptr;
  SetDeviceKind(KIND_NONE);
}

CUpdateDlg::~CUpdateDlg() {
  // The loop only ends once no worker runs; should a toolkit end it anyway,
  // the worker's calls to the window now return at once, and it is waited
  // for before anything it uses goes.
  m_hUpdateThread.reset();
  for (CControl** ref : {&update_button, &progress_bar, &done_label, &hint_label, &note_label}) {
    *ref = nullptr;
  }
  if (update_dlg == this) update_dlg = nullptr;
}

int CUpdateDlg::DoModal() { return window_ != nullptr ? window_->RunModal() : -1; }

std::u16string CUpdateDlg::GetLangString(int offset) const {
  const uint32_t base =
      toolkit_.UserDefaultUILanguage() == kLangChinesePrc ? kChineseStringBase : kEnglishStringBase;
  return toolkit_.LoadString(base + static_cast<uint32_t>(offset));
}

int CUpdateDlg::ShowMessage(const std::u16string& text, MessageBoxButtons buttons) {
  const std::u16string caption = GetLangString(kTextTitle);
  int answer = kIdCancel;
  if (window_ != nullptr) {
    window_->Invoke([&] { answer = window_->MessageBox(text, caption, buttons); });
  }
  return answer;
}

bool CUpdateDlg::OnInitDialog() {
  DialogWindow& window = *window_;
  auto control = [&](int id) {
    controls_.push_back(std::make_unique<CControl>(window, window.GetDlgItem(id), id));
    return controls_.back().get();
  };

  if (m_hIcon != nullptr) {
    window.SetIcon(*m_hIcon, true);
    window.SetIcon(*m_hIcon, false);
  }

  note_label = control(IDC_NOTE);
  if (toolkit_.UserDefaultUILanguage() != kLangChinesePrc) note_label->SetWindowText(kNoteDecoration);

  update_button = control(IDC_USB_UPDATE);
  progress_bar = control(IDC_PROGRESS);

  done_label = control(IDC_STATIC);
  done_label->ShowWindow(false);
  done_label->SetWindowText(GetLangString(kTextUpgraded));

  hint_label = control(IDC_HINT);
  hint_label->SetWindowText(GetLangString(kTextHint));

  progress_bar->SetRange(0, 100);
  progress_bar->SetPos(0);

  std::memset(m_BlockBuffer, 0, sizeof m_BlockBuffer);
  m_FileVersion = 0;
  m_BytesDone = 0;
  m_FileType = 0;
  m_Header = FirmwareHeader{};

  update_button->SetWindowText(GetLangString(kTextUsbUpdate));

  m_hid.m_NotifyWindow = &window;
  app_version = VERSION_NONE;

  if (m_hid.Connect()) {
    CheckDevice();
  } else {
    update_button->EnableWindow(false);
  }

  window.SetWindowText(GetLangString(kTextTitle));
  return true;
}

void CUpdateDlg::OnCommand(int control_id) {
  if (control_id == IDC_USB_UPDATE) OnBnClickedUsbUpdate();
}

void CUpdateDlg::OnBnClickedUsbUpdate() {
  // The worker owns the receiver while it runs.
  if (UpdateRunning()) return;
  const uint16_t kind = GetDeviceKind();
  if (kind != KIND_600A && kind != KIND_6011) return;
  SendAppCommand(m_hid, nullptr, 0, 0, 0, CMD_ENTER_BOOT, 0);
  done_label->ShowWindow(false);
}

bool CUpdateDlg::OnDeviceChange(uint32_t event, uintptr_t) {
  uint32_t change = 0;
  switch (event & 0xFFFF) {
    case kDeviceNodesChanged: change = kHeldNodes; break;
    case kDeviceArrival: change = kHeldArrival; break;
    case kDeviceRemoveComplete: change = kHeldRemoval; break;
    default: return true;
  }
  // A search now would share the receiver with the worker: hold the change
  // until the worker has ended.
  if (UpdateRunning()) {
    held_changes_ |= change;
    return true;
  }
  HandleDeviceChanges(change);
  return true;
}

// One search for any set of changes: what each change does when the
// receiver is found or missing.
void CUpdateDlg::HandleDeviceChanges(uint32_t changes) {
  if (m_hid.Connect()) {
    if ((changes & kHeldArrival) != 0) {
      CheckDevice();
    } else if ((changes & kHeldNodes) != 0 && app_version != VERSION_NONE) {
      update_button->EnableWindow(true);
    }
    return;
  }
  if ((changes & (kHeldNodes | kHeldRemoval)) == 0) return;
  update_button->EnableWindow(false);
  if ((changes & kHeldRemoval) != 0) TraceRaw(GetLangString(kTextTitle));
  window_->SetWindowText(GetLangString(kTextTitle));
}

void CUpdateDlg::PostUpdateFinished() {
  window_->Post([this] { OnUpdateFinished(); });
}

void CUpdateDlg::OnUpdateFinished() {
  if (m_hUpdateThread != nullptr) {
    m_hUpdateThread->Join();
    m_hUpdateThread.reset();
  }
  if (m_UpdateFinishedHook) m_UpdateFinishedHook(m_UpdateOutcome);
  if (close_pending_) {
    window_->EndDialog(*close_pending_);
    return;
  }
  const uint32_t held = held_changes_;
  held_changes_ = 0;
  if (held != 0) HandleDeviceChanges(held);
}

void CUpdateDlg::EndOrDefer(int result) {
  // The worker uses the dialog to its end: a close asked for now is carried
  // out when the worker has ended.
  if (UpdateRunning()) {
    if (!close_pending_) close_pending_ = result;
    return;
  }
  window_->EndDialog(result);
}

void CUpdateDlg::OnOK() { EndOrDefer(kIdOk); }

void CUpdateDlg::OnCancel() { EndOrDefer(kIdCancel); }

void CUpdateDlg::OnPaint(PaintContext& paint) {
  if (!paint.Minimized() || m_hIcon == nullptr) {
    paint.DefaultPaint();
    return;
  }
  paint.EraseIconBackground();
  const int x = (paint.ClientWidth() - paint.IconWidth() + 1) / 2;
  const int y = (paint.ClientHeight() - paint.IconHeight() + 1) / 2;
  paint.DrawIcon(x, y, *m_hIcon);
}

const IconImage* CUpdateDlg::OnQueryDragIcon() { return m_hIcon; }
