// The window-toolkit seam on the Win32 API: the modal dialog from resource
// template 102 (DialogBoxParamW), its controls, message boxes and the
// common file-open dialog owned by it, the user's UI language, the
// program's own string table, threads, the current directory and files.
//
// Calls from another thread go through the shared call queue, woken by a
// private window message; once the dialog's loop has ended they are dropped
// at once (Invoke returns false), so a late update worker never waits for a
// window that is gone.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "platform/call_queue.h"
#include "platform/toolkit.h"

class Win32Toolkit : public Toolkit {
 public:
  // `instance`: the module whose resources hold the dialog template, the
  // icon and the string table (null: the program itself).
  explicit Win32Toolkit(void* instance = nullptr);

  std::unique_ptr<DialogWindow> CreateDialogWindow(const DialogTemplate& tmpl,
                                                   DialogHandler& handler) override;
  uint16_t UserDefaultUILanguage() override;
  std::u16string LoadString(uint32_t id) override;
  std::unique_ptr<ThreadHandle> CreateThread(std::function<void()> entry) override;
  std::u16string CurrentDirectory() override;
  std::unique_ptr<ReadableFile> OpenForReading(const std::u16string& path) override;

  void* Instance() const { return instance_; }

 private:
  void* instance_;
};

class Win32Control;

class Win32Dialog : public DialogWindow {
 public:
  Win32Dialog(Win32Toolkit& toolkit, const DialogTemplate& tmpl, DialogHandler& handler);
  ~Win32Dialog() override;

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
  void* NativeWindow() const override { return hwnd_; }

  // The queue behind Invoke and Post; it also counts the window and control
  // calls refused by the window-call rule (platform/toolkit.h).
  CallQueue& Calls() { return calls_; }
  // The window-call rule: false (and counted) off the loop's thread.
  bool CheckThread() { return calls_.AdmitWindowCall(); }

  // Where the window's events go.
  DialogHandler& Handler() { return handler_; }

  // The window procedure's work, for the static entry in the source file.
  intptr_t Handle(unsigned message, uintptr_t wparam, intptr_t lparam);
  void Attach(void* hwnd);

 private:
  void* IconHandle(const IconImage& icon, bool big);
  void EndLoop();

  Win32Toolkit& toolkit_;
  const DialogTemplate& template_;
  DialogHandler& handler_;
  void* hwnd_ = nullptr;
  std::map<int, std::unique_ptr<Win32Control>> controls_;
  // Last: it goes first, while what its calls touch still exists.
  CallQueue calls_;
};
