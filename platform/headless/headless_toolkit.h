// The headless toolkit: a window toolkit with no screen. It keeps every
// control's state, answers message boxes and file dialogs from a script, and
// lets a test (or the demo) act as the user: click, press Enter or Escape,
// close the window, post device changes. Its modal loop runs on whichever
// thread calls RunModal; the "user" acts from any other thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/call_queue.h"
#include "platform/toolkit.h"
#include "res/resources.h"

struct HeadlessControlState {
  int id = 0;
  std::u16string window_class;
  bool tab_stop = false;
  std::u16string text;
  bool enabled = true;
  bool visible = true;
  uint16_t range_lower = 0;
  uint16_t range_upper = 100;
  int position = 0;
};

struct MessageBoxCall {
  std::u16string text;
  std::u16string caption;
  MessageBoxButtons buttons = MessageBoxButtons::Ok;
};

// One thing that happened to the window, in order.
struct HeadlessEvent {
  enum class Kind {
    Created,      // the window and its controls exist
    Text,         // control text (control_id, text)
    Enable,       // control enabled or disabled (control_id, value 1/0)
    Show,         // control shown or hidden (control_id, value 1/0)
    Range,        // progress range (control_id, value, value2)
    Position,     // progress position (control_id, value)
    Title,        // window title (text)
    Icon,         // icon set (value 1 big, 0 small)
    MessageBox,   // a message box (text, caption, value = buttons, value2 = answer)
    FileDialog,   // a file dialog (text = filter, caption = initial dir, value2 = answer,
                  // path = chosen path)
    Click,        // a click reached the dialog (control_id)
    ClickIgnored, // a click on a disabled, hidden or missing control (control_id)
    Ok,           // Enter reached the default OK handling
    Cancel,       // Escape reached the default Cancel handling
    Close,        // the close box reached the dialog
    DeviceChange, // a device change reached the dialog (value = event)
    Ended,        // the modal loop ended (value = result)
  };
  Kind kind = Kind::Created;
  int control_id = 0;
  std::u16string text;
  std::u16string caption;
  std::u16string path;
  int value = 0;
  int value2 = 0;
};

// A snapshot of the window, for waiting on a condition.
struct HeadlessWindowState {
  bool running = false;
  bool ended = false;
  int result = 0;
  std::u16string title;
  std::map<int, HeadlessControlState> controls;
  std::optional<int> focus;
  size_t message_boxes = 0;
  size_t file_dialogs = 0;
  size_t device_changes_delivered = 0;
  // Window or control calls refused because they were made off the
  // user-interface thread or outside its loop (platform/toolkit.h): each is
  // a fault of the caller, which should have gone through Invoke.
  size_t thread_violations = 0;

  const HeadlessControlState& Control(int id) const;
};

struct FileReadCall {
  std::u16string path;
  uint32_t open_number = 0;  // 1 for the first open of this path, 2 for the next...
  uint64_t offset = 0;       // position of the read
  uint32_t count = 0;        // bytes asked for
};

class HeadlessToolkit;

class HeadlessDialog : public DialogWindow {
 public:
  HeadlessDialog(HeadlessToolkit& toolkit, const DialogTemplate& tmpl, DialogHandler& handler);
  ~HeadlessDialog() override;

  // --- DialogWindow -------------------------------------------------------------
  int RunModal() override;
  void EndDialog(int result) override;
  DialogControl* GetDlgItem(int id) override;
  void SetWindowText(const std::u16string& text) override;
  void SetIcon(const IconImage& icon, bool big) override;
  int MessageBox(const std::u16string& text, const std::u16string& caption,
                 MessageBoxButtons buttons) override;
  FileDialogResult ShowFileOpenDialog(const FileDialogRequest& request) override;
  bool Invoke(const std::function<void()>& call) override;
  void Post(std::function<void()> call) override;
  void PostDeviceChange(uint32_t event, uintptr_t data) override;

  // --- the user, from any thread --------------------------------------------------
  void Click(int control_id);
  void PressEnter();
  void PressEscape();
  void CloseBox();
  // Runs `call` on the user-interface thread and waits; false when the loop is
  // not running.
  bool RunOnUi(const std::function<void()>& call) { return Invoke(call); }
  // Waits until everything posted before has been handled.
  bool Sync() { return Invoke([] {}); }

  // --- observation, from any thread ----------------------------------------------
  HeadlessWindowState State() const;
  std::vector<HeadlessEvent> Events() const;
  // The queue behind Invoke and Post.
  CallQueue& Calls() { return calls_; }
  // Waits until `condition` holds on the window's state; false after `timeout`.
  // The condition runs with the window's lock held: it must only read the state.
  bool WaitFor(const std::function<bool(const HeadlessWindowState&)>& condition,
               std::chrono::milliseconds timeout) const;
  bool WaitUntilRunning(std::chrono::milliseconds timeout) const;
  bool WaitUntilEnded(std::chrono::milliseconds timeout) const;

 private:
  class Control;

  // Records an event under the lock and tells the observer (lock released).
  void Record(HeadlessEvent event, const std::function<void(HeadlessWindowState&)>& change);
  // The window-call rule: false (and counted) off the loop's thread.
  bool CheckThread();
  void SetInitialFocus();

  HeadlessToolkit& toolkit_;
  const DialogTemplate& template_;
  DialogHandler& handler_;
  std::map<int, std::unique_ptr<Control>> controls_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  HeadlessWindowState state_;
  std::vector<HeadlessEvent> events_;
  size_t wakeups_ = 0;  // one per queued call, taken by the loop
  bool end_requested_ = false;
  bool started_ = false;
  // Last: it goes first, while the state its calls touch still exists.
  CallQueue calls_;
};

class HeadlessToolkit : public Toolkit {
 public:
  using MessageBoxAnswer = std::function<int(const MessageBoxCall&)>;
  using FileDialogAnswer = std::function<FileDialogResult(const FileDialogRequest&)>;
  // A read's outcome instead of the file's: a count (the bytes are zero) or
  // -1 for a read error; nullopt lets the file answer.
  using ReadHook = std::function<std::optional<int64_t>(const FileReadCall&)>;
  using Observer = std::function<void(const HeadlessEvent&)>;

  HeadlessToolkit();
  ~HeadlessToolkit() override;

  // --- script, from any thread (before the dialog runs, or between calls) ------
  void SetUiLanguage(uint16_t language) { language_.store(language); }
  // Answers to message boxes; by default every box is answered OK.
  void SetMessageBoxAnswer(MessageBoxAnswer answer);
  // Answers to file dialogs; by default every dialog is cancelled.
  void SetFileDialogAnswer(FileDialogAnswer answer);
  // What CurrentDirectory returns; unset: the process's.
  void SetCurrentDirectory(std::optional<std::u16string> directory);
  void SetThreadCreationFails(bool fails) { thread_creation_fails_.store(fails); }
  void SetReadHook(ReadHook hook);
  // Hears every event of every dialog, on the user-interface thread.
  void SetObserver(Observer observer);

  // --- observation --------------------------------------------------------------------
  // The dialog made last, or null.
  HeadlessDialog* Dialog() const;
  std::vector<MessageBoxCall> MessageBoxes() const;
  std::vector<FileDialogRequest> FileDialogs() const;
  uint32_t ThreadsStarted() const { return threads_started_.load(); }
  uint32_t ThreadsRunning() const { return threads_running_.load(); }
  // The most threads that ever ran at once.
  uint32_t MaxThreadsRunning() const { return max_threads_running_.load(); }
  uint32_t FilesOpen() const { return files_open_.load(); }

  // --- Toolkit ----------------------------------------------------------------------------
  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogTemplate& tmpl,
                                                   DialogHandler& handler) override;
  uint16_t UserDefaultUILanguage() override { return language_.load(); }
  std::unique_ptr<ThreadHandle> CreateThread(std::function<void()> entry) override;
  std::u16string CurrentDirectory() override;
  std::unique_ptr<ReadableFile> OpenForReading(const std::u16string& path) override;

 private:
  friend class HeadlessDialog;
  class HookedFile;

  int AnswerMessageBox(const MessageBoxCall& call);
  FileDialogResult AnswerFileDialog(const FileDialogRequest& request);
  void Notify(const HeadlessEvent& event);
  void DialogGone(HeadlessDialog* dialog);
  std::optional<int64_t> HookRead(const FileReadCall& call);

  std::atomic<uint16_t> language_{kLangEnglishUs};
  std::atomic<bool> thread_creation_fails_{false};
  std::atomic<uint32_t> threads_started_{0};
  std::atomic<uint32_t> threads_running_{0};
  std::atomic<uint32_t> max_threads_running_{0};
  std::atomic<uint32_t> files_open_{0};

  mutable std::mutex mutex_;
  MessageBoxAnswer message_box_answer_;
  FileDialogAnswer file_dialog_answer_;
  std::optional<std::u16string> current_directory_;
  ReadHook read_hook_;
  Observer observer_;
  HeadlessDialog* dialog_ = nullptr;
  std::vector<MessageBoxCall> message_boxes_;
  std::vector<FileDialogRequest> file_dialogs_;
  std::map<std::u16string, uint32_t> opens_;
};
