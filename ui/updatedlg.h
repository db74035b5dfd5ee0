// CUpdateDlg: the updater's one window, a view over one receiver session.
// It shows the receiver's state, sends it into its boot loader when the
// button is pressed, and runs the update on a worker thread when the
// receiver comes back in boot mode. Written once over the window-toolkit
// seam and the receiver-connection seam; both are handed in, so any toolkit
// and any HID back end can carry it.
//
// Threads: the handlers, the probe and every transaction outside an update
// run on the toolkit's user-interface thread. One update worker at a time
// runs the session's selection and write; while it runs, the
// user-interface thread leaves the receiver alone (device changes are held
// and handled once when it ends).
//
// A close asked for during an update (the close box, Alt+F4, Escape, the
// page going away) is the update's stop request: the lifecycle answers it
// at its next safe point (before the switch at once; after the switch on
// the receiver's arrival in its boot loader, before anything is erased),
// and the window closes there. From the erase to the CRC check Escape and
// Enter do nothing and the window's close asks first; a stop confirmed
// there ends after the current block and leaves the window open, saying
// where the receiver waits. The waits after the switch and after the write
// are bounded: the cycle then ends and begins again.
//
// The dialog decides nothing of the update itself: it feeds the lifecycle
// the device changes, the button, the worker's write and the end of a wait,
// and renders what the lifecycle told, in order. With two receivers it
// shows and updates the one it found, follows that one by its port, and
// says when another waits in its boot loader for the next update.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/receiver_session.h"
#include "firmware/update_lifecycle.h"
#include "firmware/update_outcome.h"
#include "platform/toolkit.h"

class CControl;
struct IconImage;

class CUpdateDlg : public DialogHandler {
 private:
  // Before the session: the window outlives the connection that posts to it.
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
  // One updater per receiver: the locks to take, and the key (port) of an
  // interface path. Before DoModal; without it no lock is taken.
  void UseUpdateLocks(UpdateLocks* locks,
                      std::function<std::string(const std::u16string&)> key_of);
  // How long the receiver is awaited in its boot loader after the switch,
  // and back in application mode after the write. Before DoModal.
  void SetWaits(uint32_t boot_loader_ms, uint32_t return_ms);

  // --- handlers (user-interface thread) -------------------------------------------
  bool OnInitDialog() override;
  void OnCommand(int control_id) override;
  bool OnDeviceChange(uint32_t event, uintptr_t data) override;
  void OnOK() override;
  void OnCancel() override;
  bool OnEndRequest() override;
  void OnClose() override;
  void OnSessionEnd() override { StopAndClose(kIdCancel); }
  // A close asked for from outside the window (a signal, the session's
  // end): nobody is asked; the update stops at its next safe point (during
  // the write after the current block) and the window closes there, at once
  // outside an update. User-interface thread.
  void StopAndClose(int result = kIdCancel);
  void OnPaint(PaintContext& paint) override;
  const IconImage* OnQueryDragIcon() override;
  void OnBnClickedUsbUpdate();

  // --- texts (any thread) ---------------------------------------------------------------
  // Text `offset` of the bank of the user's language, asked anew each call.
  std::u16string GetLangString(int offset) const;

  // --- the receiver -----------------------------------------------------------------------
  // Worker: choose, check and confirm a file for `product_code`; non-zero
  // when confirmed.
  int SelectFirmwareFile(uint16_t product_code);
  // Worker: the whole update.
  void RunFirmwareUpdate();
  // The bar's reference, as the worker sets it.
  CControl* ProgressBar() const { return progress_bar_; }
  // The session the dialog shows; the worker's while one runs.
  ReceiverSession& Session() { return session_; }

  // A message box owned by the dialog with caption text 6; any thread,
  // waits for the answer (kIdCancel when the dialog is gone).
  int ShowMessage(const std::u16string& text, MessageBoxButtons buttons);

  // User-interface thread: whether an update worker runs.
  bool UpdateRunning() const { return m_hUpdateThread != nullptr; }
  // The cycle around the session (user-interface thread, or the worker
  // while it runs).
  UpdateLifecycle& Lifecycle() { return *lifecycle_; }
  DialogWindow* Window() const { return window_.get(); }
  Toolkit& GetToolkit() const { return toolkit_; }

  // The worker's last act: hands the end of the update to the
  // user-interface thread.
  void PostUpdateFinished();

  // --- members --------------------------------------------------------------------------
  const IconImage* m_hIcon = nullptr;
  // The running update worker; null when none runs.
  std::unique_ptr<ThreadHandle> m_hUpdateThread;
  // How the last update ended; written by the worker, read on the
  // user-interface thread once it has ended.
  UpdateOutcome m_UpdateOutcome = UpdateOutcome::NotRun;
  // Called on the user-interface thread when an update worker has ended,
  // with its outcome: a front end that must say why an update stopped.
  std::function<void(UpdateOutcome)> m_UpdateFinishedHook;

 private:
  class View;
  struct Cycle;

  void MakeLifecycle(LifecycleOptions options);
  // What the lifecycle told while it was fed, shown and acted on in order
  // (a receiver found in its boot loader written, or held for a click; the
  // worker; an end's hint); what acting on it tells joins the queue.
  void Render();
  void StartWorker();
  // Starts (or ends) the bounded wait the lifecycle's phase asks for.
  void FollowWait();
  void OnWaitOver(uint32_t generation);
  // A close asked for meanwhile is carried out once the update has ended.
  bool CloseIfPending();
  // The hint for a receiver that another updater holds; it is looked at
  // again until it is free.
  void ShowBusy(uint32_t holder_pid);
  void OnBusyLook();
  // From the erase to the CRC check (user-interface thread).
  void SetWriting(bool writing);
  // The question a close asks during the write.
  void AskStop();
  // The receiver the next update takes waits in its boot loader for a
  // click: the hint that says why, and the button.
  void ShowAwaitingClick();
  // The instructions, or that another receiver waits in its boot loader.
  int Instructions() const;
  void OnUpdateFinished();
  // The search and probe on a device change or at the start, and what it
  // found shown.
  void CheckDevice(uint32_t changes);
  // The hint after an update's end, from the table of ends: where the
  // receiver waits, and how to go on.
  void ShowUpdateEnd();
  // The hint when no receiver can be found: one this user may not open, a
  // stopped update's receiver to plug in again, or the instructions.
  void ShowReceiverMissing();
  // Sets the hint label to text `offset`, once per change.
  void ShowHint(int offset);
  void EndOrDefer(int result);
  CControl* AddControl(int id);

  ReceiverSession session_;
  std::unique_ptr<View> view_;
  std::unique_ptr<Cycle> cycle_;
  std::unique_ptr<UpdateLifecycle> lifecycle_;
  // The file the worker selected, written once the versions are confirmed.
  FirmwareImage selected_;
  std::vector<std::unique_ptr<CControl>> controls_;
  // The controls the worker reaches: set by the initialisation, carried to
  // the user-interface thread by CControl.
  CControl* update_button_ = nullptr;  // IDC_USB_UPDATE
  CControl* progress_bar_ = nullptr;   // IDC_PROGRESS, range 0 to 100
  CControl* done_label_ = nullptr;     // the success label, ID -1
  CControl* hint_label_ = nullptr;     // IDC_HINT
  CControl* note_label_ = nullptr;     // IDC_NOTE
  uint32_t held_changes_ = 0;
  int hint_ = 0;  // the text offset the hint shows
  uint32_t busy_pid_ = 0;  // the holder the busy hint names
  std::string lock_problem_;  // what the no-lock hint names
  std::optional<int> close_pending_;
  // Asked by the user-interface thread, read by the worker between blocks.
  std::atomic<bool> stop_asked_{false};
  LifecycleWaits waits_ = LifecycleWaits::ForDialog();
  // The locks UseUpdateLocks gave, kept for a lifecycle made anew.
  LifecycleOptions lifecycle_options_;
  // The wait that runs, by the number of the start that began it: a wait
  // over after a newer start changes nothing.
  uint32_t wait_generation_ = 0;
  std::unique_ptr<OneShotTimer> wait_timer_;
  std::unique_ptr<OneShotTimer> busy_timer_;
  // User-interface thread: the write runs (from the erase to the CRC
  // check), and the stop question is open.
  bool writing_ = false;
  bool asking_ = false;
  // The last look found a receiver (after a write: none was removed meanwhile).
  bool present_ = false;
  // The dialog's end was asked of the window.
  bool ended_ = false;
};

// The update worker's entry: runs RunFirmwareUpdate on the dialog given.
uint32_t UpdateThreadProc(void* dialog);
