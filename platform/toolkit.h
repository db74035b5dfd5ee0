// The window-toolkit seam: the little of an application framework that the
// updater's dialog and its update worker use, as an interface of our own.
// CUpdateDlg, CUpdateApp and the update procedure are written once above it;
// each back end (platform/headless/, console/, qt/, win32/) is a thin
// translation of these calls to its toolkit.
//
// Threads. A dialog has one user-interface thread: the one that runs its
// modal loop. DialogHandler callbacks and every DialogWindow / DialogControl
// operation run there. Another thread (the update worker) reaches the window
// only through Invoke, which carries a call to the user-interface thread and
// waits there until it has run, or through Post / PostDeviceChange, which
// queue it. Every back end does this with the one queue in
// platform/call_queue.h, and only wakes its loop in its own way.
//
// The window-call rule, the same on every back end: a window or control call
// (EndDialog, GetDlgItem, SetWindowText, SetIcon, MessageBox,
// ShowFileOpenDialog, and every DialogControl call) made anywhere but on the
// user-interface thread while the loop runs (another thread, or before the
// loop has started or after it has ended) does nothing: GetDlgItem gives
// null, MessageBox kIdCancel, the file dialog a cancel, the rest no effect.
// Each such call is counted (CallQueue::WrongThreadCalls) so a test can
// assert there were none; it is a fault of the caller, never carried over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/hid_platform.h"
#include "platform/readable_file.h"

class Inhibitor;
struct DialogTemplate;
struct IconImage;

// Message-box buttons and answers, numbered as the framework numbers them.
// OkCancelDefaultCancel: Enter (and Escape) answer Cancel.
enum class MessageBoxButtons { Ok = 0, OkCancel = 1, OkCancelDefaultCancel = 0x101 };
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// File-dialog options, numbered as the platform numbers them.
inline constexpr uint32_t kOfnOverwritePrompt = 0x2;
inline constexpr uint32_t kOfnHideReadOnly = 0x4;

struct FileDialogRequest {
  bool open = true;                // an open dialog, not a save dialog
  std::u16string default_ext;      // added to a name typed without one
  std::u16string initial_file;     // name shown at start
  uint32_t flags = 0;              // kOfn* option bits
  std::u16string filter;           // "label|pattern|...||"
  std::u16string initial_dir;      // empty: the toolkit's default directory
};

struct FileDialogResult {
  int answer = kIdCancel;          // kIdOk when the user chose a file
  std::u16string path;             // full path of the chosen file
};

// One control of a dialog, found by ID. User-interface thread only.
class DialogControl {
 public:
  virtual ~DialogControl() = default;
  virtual void SetText(const std::u16string& text) = 0;
  virtual void Enable(bool enabled) = 0;
  virtual void Show(bool visible) = 0;
  // Progress bars only; other controls ignore these.
  virtual void SetRange(uint16_t lower, uint16_t upper) = 0;
  virtual void SetPos(int position) = 0;
};

// What the painting of a minimised dialog needs from the toolkit.
class PaintContext {
 public:
  virtual ~PaintContext() = default;
  virtual bool Minimized() const = 0;
  virtual int ClientWidth() const = 0;
  virtual int ClientHeight() const = 0;
  virtual int IconWidth() const = 0;   // the system's icon metrics
  virtual int IconHeight() const = 0;
  virtual void EraseIconBackground() = 0;
  virtual void DrawIcon(int x, int y, const IconImage& icon) = 0;
  virtual void DefaultPaint() = 0;
};

// The dialog's own code: what the toolkit calls, always on the
// user-interface thread.
class DialogHandler {
 public:
  virtual ~DialogHandler() = default;
  // Once the window and its controls exist, before it is first shown. True
  // lets the toolkit give the focus to the first control that takes it.
  virtual bool OnInitDialog() = 0;
  // A push button was clicked.
  virtual void OnCommand(int control_id) = 0;
  // A device change posted to the window.
  virtual bool OnDeviceChange(uint32_t event, uintptr_t data) = 0;
  // Enter with no push button focused, and Escape. The handler decides
  // whether and when the dialog ends (EndDialog).
  virtual void OnOK() = 0;
  virtual void OnCancel() = 0;
  // The window's own close: the close box, Alt+F4, the window system's
  // close, the page's close button. Cancel unless the handler tells them
  // apart.
  virtual void OnClose() { OnCancel(); }
  // The window goes away whatever is answered (the page left, the user's
  // session ending): nobody can be asked.
  virtual void OnSessionEnd() { OnCancel(); }
  virtual void OnPaint(PaintContext& paint) = 0;
  // The image shown while the minimised dialog is dragged.
  virtual const IconImage* OnQueryDragIcon() = 0;
  // The system asks the program to end (a signal, a logout, a shutdown),
  // with nobody there to answer a question. True when the dialog has ended
  // (EndDialog); false when an update under way stops at its next safe
  // point first, and the window stays to say where the receiver waits.
  virtual bool OnEndRequest() {
    OnCancel();
    return true;
  }
};

// A modal dialog made from a template. The object exists before and after
// its modal loop; its native window only while RunModal runs.
class DialogWindow : public DeviceEventTarget {
 public:
  // Creates the window and its controls, calls OnInitDialog, and runs the
  // modal loop on the calling thread until EndDialog. Returns the value given
  // to EndDialog, or -1 when the window cannot be created. Calls posted before
  // run once the loop runs, after OnInitDialog. When the loop ends, calls
  // still queued are dropped and whoever waits in Invoke is let go; from then
  // on Post and PostDeviceChange drop their calls and Invoke returns false
  // without running its function, so a late caller never waits for a loop
  // that is gone.
  virtual int RunModal() = 0;
  // Ends the modal loop after the current call; user-interface thread. No
  // queued call runs after it, whatever the toolkit still holds.
  virtual void EndDialog(int result) = 0;

  // User-interface thread only, while the loop runs (the window-call rule
  // above). The control with that ID (-1 included), or null.
  virtual DialogControl* GetDlgItem(int id) = 0;
  virtual void SetWindowText(const std::u16string& text) = 0;
  virtual void SetIcon(const IconImage& icon, bool big) = 0;
  // Modal; owned by this dialog; returns kIdOk or kIdCancel.
  virtual int MessageBox(const std::u16string& text, const std::u16string& caption,
                         MessageBoxButtons buttons) = 0;
  virtual FileDialogResult ShowFileOpenDialog(const FileDialogRequest& request) = 0;

  // Any thread. Runs `call` on the user-interface thread and returns when it
  // has run (at once when called there); false when the loop is not running
  // or ended before the call's turn. Calls run one at a time in the order
  // they were queued; a call that opens a nested loop (a message box, the
  // file dialog) leaves the later calls to that loop.
  virtual bool Invoke(const std::function<void()>& call) = 0;
  // Any thread, the user-interface thread included. Queues `call` for the
  // user-interface thread.
  virtual void Post(std::function<void()> call) = 0;
  // DeviceEventTarget: queues the event for DialogHandler::OnDeviceChange.

  // User-interface thread. While guarded, a close the window system would
  // carry out without the handler (a page being left) is asked about where
  // the toolkit can ask; OnClose still decides every close it delivers.
  virtual void GuardClose(bool guarded) { (void)guarded; }
};

// A thread the toolkit started. Destroying a handle whose thread still runs
// waits for it.
class ThreadHandle {
 public:
  virtual ~ThreadHandle() = default;
  // Waits for the thread to end.
  virtual void Join() = 0;
};

// One call put off by a time (a window's bounded wait). The call runs once,
// on a thread of the toolkit's (not the user-interface thread: it posts what
// it has to do), unless a new Start or Cancel comes first; after Cancel or
// the timer's end it never runs.
class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  virtual void Start(uint32_t delay_ms, std::function<void()> call) = 0;
  virtual void Cancel() = 0;
};

// The application side of a toolkit: dialogs, the user's language, resources,
// threads, the current directory and files.
class Toolkit : public FileSource {
 public:
  virtual ~Toolkit() = default;

  // A dialog on `tmpl` whose events go to `handler`; null when it cannot be
  // made. The handler must outlive the returned window's modal loop.
  virtual std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogTemplate& tmpl,
                                                           DialogHandler& handler) = 0;
  // The user's default user-interface language, asked anew on every call.
  virtual uint16_t UserDefaultUILanguage() = 0;

  // The string resource with that number; empty when there is none. The
  // default reads the resources in res/.
  virtual std::u16string LoadString(uint32_t id);
  // The icon resource with that number, or null. Lives as long as the program.
  virtual const IconImage* LoadIcon(uint32_t id);
  // Starts `entry` on a new thread at once; null when it cannot be started.
  virtual std::unique_ptr<ThreadHandle> CreateThread(std::function<void()> entry);
  // A timer for the waits of a window; the default runs each on a thread of
  // its own.
  virtual std::unique_ptr<OneShotTimer> CreateTimer();
  // The process's current directory, or empty when it cannot be had.
  virtual std::u16string CurrentDirectory();
  // Opens a regular file for reading (OpenRegularFile); null when it cannot
  // be opened.
  std::unique_ptr<ReadableFile> OpenForReading(const std::u16string& path) override;

  // What keeps the machine awake and up while a dialog's update writes;
  // null: nothing. Set by the program before its dialog is made.
  Inhibitor* WriteInhibitor() const { return write_inhibitor_; }
  void SetWriteInhibitor(Inhibitor* inhibitor) { write_inhibitor_ = inhibitor; }

 private:
  Inhibitor* write_inhibitor_ = nullptr;
};
