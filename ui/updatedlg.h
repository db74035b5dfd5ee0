// CUpdateDlg: the updater's one window. It finds the receiver, shows its
// state, sends it into its boot loader when the button is pressed, and runs
// the update on a worker thread when the receiver comes back in boot mode.
// Written once over the window-toolkit seam and the receiver-connection
// seam; both are handed in, so any toolkit and any HID back end can carry it.
//
// Threads: the handlers, the probe and every transaction outside an update
// run on the toolkit's user-interface thread. One update worker at a time
// runs RunFirmwareUpdate; while it runs, the user-interface thread leaves the
// receiver alone (device changes are held and handled once when it ends),
// and the dialog does not end (a close asked for meanwhile ends it when the
// worker has ended).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/firmware_file.h"
#include "firmware/update_outcome.h"
#include "hid/hid.h"
#include "platform/toolkit.h"
#include "protocol/transactions.h"

class CControl;
struct IconImage;

class CUpdateDlg : public DialogHandler {
 private:
  // Before m_hid: the window outlives the connection that posts to it.
  Toolkit& toolkit_;
  std::unique_ptr<DialogWindow> window_;

 public:
  CUpdateDlg(HidPlatform& platform, Toolkit& toolkit);
  ~CUpdateDlg() override;
  CUpdateDlg(const CUpdateDlg&) = delete;
  CUpdateDlg& operator=(const CUpdateDlg&) = delete;

  // Runs the dialog modally; the value its end was asked with (kIdOk,
  // kIdCancel), or -1 when the window cannot be made.
  int DoModal();

  // --- handlers (user-interface thread) -------------------------------------------
  bool OnInitDialog() override;
  void OnCommand(int control_id) override;
  bool OnDeviceChange(uint32_t event, uintptr_t data) override;
  void OnOK() override;
  void OnCancel() override;
  void OnPaint(PaintContext& paint) override;
  const IconImage* OnQueryDragIcon() override;
  void OnBnClickedUsbUpdate();

  // --- texts (any thread) ---------------------------------------------------------------
  // Text `offset` of the bank of the user's language, asked anew each call.
  std::u16string GetLangString(int offset) const;

  // --- firmware (firmware/) -----------------------------------------------------------
  // The probe of a receiver just found (user-interface thread).
  void CheckDevice();
  // Worker: choose, check and confirm a file for `product_code`; non-zero
  // when confirmed.
  int SelectFirmwareFile(uint16_t product_code);
  // Worker: the word sum of `length` bytes at `offset`; false when the file
  // cannot be opened or read whole.
  bool ComputeFileChecksum(std::u16string path, uint32_t offset, uint32_t length,
                           CalSumData* result);
  // Worker: the whole update.
  void RunFirmwareUpdate();

  // A message box owned by the dialog with caption text 6; any thread,
  // waits for the answer (kIdCancel when the dialog is gone).
  int ShowMessage(const std::u16string& text, MessageBoxButtons buttons);

  // User-interface thread: whether an update worker runs.
  bool UpdateRunning() const { return m_hUpdateThread != nullptr; }
  DialogWindow* Window() const { return window_.get(); }
  Toolkit& GetToolkit() const { return toolkit_; }

  // The worker's last act: hands the end of the update to the
  // user-interface thread.
  void PostUpdateFinished();

  // --- members --------------------------------------------------------------------------
  CHid m_hid;
  const IconImage* m_hIcon = nullptr;
  uint8_t m_BlockBuffer[152] = {};
  uint32_t m_FileVersion = 0;
  uint32_t m_BytesDone = 0;
  uint32_t m_FileType = 0;
  FirmwareHeader m_Header;
  std::u16string m_FirmwarePath;
  // The running update worker; null when none runs.
  std::unique_ptr<ThreadHandle> m_hUpdateThread;
  // How long the erase may take before the update gives up on it.
  uint32_t m_EraseWaitLimitMs = kBootEraseWaitLimitMs;
  // How the last update ended; written by the worker, read on the
  // user-interface thread once it has ended.
  UpdateOutcome m_UpdateOutcome = UpdateOutcome::NotRun;
  // Called on the user-interface thread when an update worker has ended,
  // with its outcome: a front end that must say why an update stopped.
  std::function<void(UpdateOutcome)> m_UpdateFinishedHook;

 private:
  // Device changes held while a worker ran.
  enum : uint32_t { kHeldNodes = 1, kHeldArrival = 2, kHeldRemoval = 4 };

  void OnUpdateFinished();
  void HandleDeviceChanges(uint32_t held);
  void EndOrDefer(int result);

  std::vector<std::unique_ptr<CControl>> controls_;
  uint32_t held_changes_ = 0;
  std::optional<int> close_pending_;
};

// The update worker's entry: runs RunFirmwareUpdate on update_dlg. The
// parameter is not used.
uint32_t UpdateThreadProc(void* parameter);
