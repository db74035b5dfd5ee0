#include "platform/win32/win32_toolkit.h"

#include "platform/win32/windows_api.h"
#include "platform/win32/win32_end_session.h"

#include <algorithm>
#include <string>
#include <vector>

#include "res/resources.h"

namespace {

// Carries queued calls from other threads to the dialog's thread.
constexpr UINT kRunQueuedMessage = WM_APP + 1;
constexpr UINT kCheckFocusMessage = WM_APP + 2;

bool TakesFocus(HWND control) {
  return control != nullptr && IsWindowEnabled(control) &&
         (GetWindowLongW(control, GWL_STYLE) & WS_TABSTOP) != 0;
}

// No control of the dialog that takes the focus has it (its control was
// disabled, or went under a box, and the dialog gave it to a label or
// kept it): the first that takes it gets it, so that Enter presses the
// button and does not end the dialog.
void FocusIfNone(HWND dialog, HWND control) {
  HWND focus = GetFocus();
  if (GetActiveWindow() != dialog || (focus != nullptr && IsChild(dialog, focus) && TakesFocus(focus))) {
    return;
  }
  if (control == nullptr) control = GetNextDlgTabItem(dialog, nullptr, FALSE);
  if (TakesFocus(control)) {
    SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
  }
}

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
std::u16string U16(const wchar_t* text, size_t length) {
  return std::u16string(text, text + length);
}

HINSTANCE ModuleOf(void* instance) {
  return instance != nullptr ? static_cast<HINSTANCE>(instance) : GetModuleHandleW(nullptr);
}

class Win32Thread : public ThreadHandle {
 public:
  explicit Win32Thread(std::function<void()> entry) : entry_(std::move(entry)) {}
  ~Win32Thread() override {
    Join();
    if (thread_ != nullptr) CloseHandle(thread_);
  }
  bool Start() {
    thread_ = ::CreateThread(nullptr, 0, &Win32Thread::Entry, this, 0, nullptr);
    return thread_ != nullptr;
  }
  void Join() override {
    if (thread_ != nullptr) WaitForSingleObject(thread_, INFINITE);
  }

 private:
  static DWORD WINAPI Entry(LPVOID self) {
    static_cast<Win32Thread*>(self)->entry_();
    return 0;
  }
  std::function<void()> entry_;
  HANDLE thread_ = nullptr;
};

class Win32File : public ReadableFile {
 public:
  explicit Win32File(HANDLE file) : file_(file) {}
  ~Win32File() override { CloseHandle(file_); }
  bool Seek(uint64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           SetFilePointerEx(file_, to, nullptr, FILE_BEGIN) != FALSE;
  }
  int64_t Read(void* buffer, uint32_t count) override {
    DWORD read = 0;
    if (!ReadFile(file_, buffer, count, &read, nullptr)) return -1;
    return read;
  }

 private:
  HANDLE file_;
};

// Puts `hwnd` in the middle of the primary monitor's work area (the screen
// without the task bar), never above or left of it.
void CenterOnWorkArea(HWND hwnd) {
  RECT area{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return;
  RECT window{};
  if (!GetWindowRect(hwnd, &window)) return;
  const LONG width = window.right - window.left;
  const LONG height = window.bottom - window.top;
  const LONG x = area.left + std::max<LONG>(0, (area.right - area.left - width) / 2);
  const LONG y = area.top + std::max<LONG>(0, (area.bottom - area.top - height) / 2);
  SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, lparam);
    reinterpret_cast<Win32Dialog*>(lparam)->Attach(hwnd);
  }
  auto* dialog = reinterpret_cast<Win32Dialog*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (dialog == nullptr) return FALSE;
  return dialog->Handle(message, wparam, lparam);
}

// Painting of the dialog: the handler paints only when minimised; otherwise
// the dialog's default painting runs.
class Win32PaintContext : public PaintContext {
 public:
  Win32PaintContext(HWND hwnd, void* (*icon)(void*, const IconImage&), void* owner)
      : hwnd_(hwnd), icon_(icon), owner_(owner) {}
  ~Win32PaintContext() override {
    if (dc_ != nullptr) EndPaint(hwnd_, &paint_);
  }
  bool Minimized() const override { return IsIconic(hwnd_) != FALSE; }
  int ClientWidth() const override { return Client().right - Client().left; }
  int ClientHeight() const override { return Client().bottom - Client().top; }
  int IconWidth() const override { return GetSystemMetrics(SM_CXICON); }
  int IconHeight() const override { return GetSystemMetrics(SM_CYICON); }
  void EraseIconBackground() override {
    SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(Dc()), 0);
  }
  void DrawIcon(int x, int y, const IconImage& icon) override {
    ::DrawIcon(Dc(), x, y, static_cast<HICON>(icon_(owner_, icon)));
  }
  void DefaultPaint() override { default_ = true; }
  bool Painted() const { return dc_ != nullptr && !default_; }

 private:
  RECT Client() const {
    RECT r{};
    GetClientRect(hwnd_, &r);
    return r;
  }
  HDC Dc() {
    if (dc_ == nullptr) dc_ = BeginPaint(hwnd_, &paint_);
    return dc_;
  }
  HWND hwnd_;
  void* (*icon_)(void*, const IconImage&);
  void* owner_;
  PAINTSTRUCT paint_{};
  HDC dc_ = nullptr;
  bool default_ = false;
};

}  // namespace

// --- controls -------------------------------------------------------------------

class Win32Control : public DialogControl {
 public:
  Win32Control(Win32Dialog& dialog, HWND hwnd) : dialog_(dialog), hwnd_(hwnd) {}
  void SetText(const std::u16string& text) override {
    if (dialog_.CheckThread()) SetWindowTextW(hwnd_, Wide(text).c_str());
  }
  void Enable(bool enabled) override {
    if (!dialog_.CheckThread()) return;
    EnableWindow(hwnd_, enabled ? TRUE : FALSE);
    if (enabled) FocusIfNone(GetParent(hwnd_), hwnd_);
  }
  void Show(bool visible) override {
    if (dialog_.CheckThread()) ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE);
  }
  void SetRange(uint16_t lower, uint16_t upper) override {
    if (dialog_.CheckThread()) SendMessageW(hwnd_, PBM_SETRANGE, 0, MAKELPARAM(lower, upper));
  }
  void SetPos(int position) override {
    if (dialog_.CheckThread()) SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }

 private:
  Win32Dialog& dialog_;
  HWND hwnd_;
};

// --- toolkit --------------------------------------------------------------------

Win32Toolkit::Win32Toolkit(void* instance) : instance_(ModuleOf(instance)) {}

std::unique_ptr<DialogWindow> Win32Toolkit::CreateDialogWindow(const DialogTemplate& tmpl,
                                                               DialogHandler& handler) {
  return std::make_unique<Win32Dialog>(*this, tmpl, handler);
}

uint16_t Win32Toolkit::UserDefaultUILanguage() { return GetUserDefaultUILanguage(); }

std::u16string Win32Toolkit::LoadString(uint32_t id) {
  // With a zero length LoadStringW hands out the resource's own text.
  const wchar_t* text = nullptr;
  const int length = LoadStringW(static_cast<HINSTANCE>(instance_), id,
                                 reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return {};
  return U16(text, static_cast<size_t>(length));
}

std::unique_ptr<ThreadHandle> Win32Toolkit::CreateThread(std::function<void()> entry) {
  auto thread = std::make_unique<Win32Thread>(std::move(entry));
  if (!thread->Start()) return nullptr;
  return thread;
}

std::u16string Win32Toolkit::CurrentDirectory() {
  // The file dialog's initial directory: 256 characters at most. A longer
  // one is not cut short; the file dialog then starts where it likes.
  wchar_t buffer[256];
  const DWORD length = GetCurrentDirectoryW(256, buffer);
  if (length == 0 || length >= 256) return {};
  return U16(buffer, length);
}

std::unique_ptr<ReadableFile> Win32Toolkit::OpenForReading(const std::u16string& path) {
  // Not shared: nobody changes the file while the update reads it. Only a
  // file on disk is read; a pipe or a device name could make a read wait.
  if (path.empty() || path.find(u'\0') != std::u16string::npos) return nullptr;
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<Win32File>(file);
}

// --- dialog ---------------------------------------------------------------------

Win32Dialog::Win32Dialog(Win32Toolkit& toolkit, const DialogTemplate& tmpl, DialogHandler& handler)
    : toolkit_(toolkit), template_(tmpl), handler_(handler) {}

Win32Dialog::~Win32Dialog() = default;

int Win32Dialog::RunModal() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
  InitCommonControlsEx(&controls);
  const INT_PTR result =
      DialogBoxParamW(static_cast<HINSTANCE>(toolkit_.Instance()),
                      MAKEINTRESOURCEW(template_.id), nullptr, DialogProc,
                      reinterpret_cast<LPARAM>(this));
  // Also when the dialog could not be made at all.
  EndLoop();
  return static_cast<int>(result);
}

void Win32Dialog::Attach(void* hwnd) {
  hwnd_ = hwnd;
  // One private message per queued call, each running one call, so a call
  // that opens a nested loop (a message box) leaves the later ones to that
  // loop, whose message pump delivers them to this window.
  calls_.Open([hwnd] { PostMessageW(static_cast<HWND>(hwnd), kRunQueuedMessage, 0, 0); });
  SetRunningWin32Dialog(this);
}

void Win32Dialog::EndLoop() {
  SetRunningWin32Dialog(nullptr);
  // Calls still queued never run; whoever waits for one is let go.
  calls_.Close();
  controls_.clear();
  hwnd_ = nullptr;
}

intptr_t Win32Dialog::Handle(unsigned message, uintptr_t wparam, intptr_t lparam) {
  HWND hwnd = static_cast<HWND>(hwnd_);
  switch (message) {
    case WM_INITDIALOG: {
      const BOOL focus_first = handler_.OnInitDialog() ? TRUE : FALSE;
      // Centred on the work area, where the framework puts a dialog with no
      // owner, and on screen before the loop runs any queued call: a box or
      // the file dialog that the initialisation asked for opens over it.
      CenterOnWorkArea(hwnd);
      ShowWindow(hwnd, SW_SHOWNORMAL);
      return focus_first;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      if (id == IDOK) {
        // Enter with a push button focused presses that button; only with
        // none focused is it the dialog's OK. (The dialog manager sends OK
        // for a focused button that is not the default one.)
        HWND focus = GetFocus();
        if (lparam == 0 && focus != nullptr && IsChild(hwnd, focus) &&
            (SendMessageW(focus, WM_GETDLGCODE, 0, 0) &
             (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0) {
          if (IsWindowEnabled(focus)) handler_.OnCommand(GetDlgCtrlID(focus));
        } else {
          handler_.OnOK();
        }
      } else if (id == IDCANCEL) {
        handler_.OnCancel();
      } else if (HIWORD(wparam) == BN_CLICKED) {
        handler_.OnCommand(id);
      } else {
        return FALSE;
      }
      return TRUE;
    }
    case WM_CLOSE:
      // The close box and Alt+F4; Escape comes as IDCANCEL.
      handler_.OnClose();
      return TRUE;
    case WM_DEVICECHANGE: {
      const BOOL answer = handler_.OnDeviceChange(static_cast<uint32_t>(wparam),
                                                  static_cast<uintptr_t>(lparam));
      SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, answer);
      return TRUE;
    }
    case WM_PAINT: {
      Win32PaintContext paint(
          hwnd, [](void* self, const IconImage& icon) {
            return static_cast<Win32Dialog*>(self)->IconHandle(icon, true);
          },
          this);
      handler_.OnPaint(paint);
      return paint.Painted() ? TRUE : FALSE;
    }
    case WM_QUERYDRAGICON: {
      const IconImage* icon = handler_.OnQueryDragIcon();
      return icon != nullptr ? reinterpret_cast<INT_PTR>(IconHandle(*icon, true)) : 0;
    }
    case WM_QUERYENDSESSION: {
      // A logoff or shutdown: nobody may be there to answer. Held off while
      // an update stops after its block; the reason set meanwhile says why.
      const BOOL may_end = handler_.OnEndRequest() ? TRUE : FALSE;
      SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, may_end);
      return TRUE;
    }
    case WM_ENDSESSION:
      if (wparam != FALSE) handler_.OnEndRequest();
      return TRUE;
    case kRunQueuedMessage:
      calls_.RunOne();
      return TRUE;
    case WM_ACTIVATE:
      // Active again (a box or the file dialog closed): once the dialog
      // has given the focus back, a control it could not give it to
      // (disabled meanwhile) leaves it to the first that takes it.
      if (LOWORD(wparam) != WA_INACTIVE) PostMessageW(hwnd, kCheckFocusMessage, 0, 0);
      return FALSE;
    case kCheckFocusMessage:
      FocusIfNone(hwnd, nullptr);
      return TRUE;
    case WM_DESTROY:
      // The loop is over: calls from now on are dropped, not waited for.
      calls_.Close();
      return FALSE;
    default:
      return FALSE;
  }
}

void Win32Dialog::EndDialog(int result) {
  if (!CheckThread()) return;
  calls_.Stop();
  ::EndDialog(static_cast<HWND>(hwnd_), result);
}

DialogControl* Win32Dialog::GetDlgItem(int id) {
  if (!CheckThread()) return nullptr;
  auto it = controls_.find(id);
  if (it != controls_.end()) return it->second.get();
  HWND control = ::GetDlgItem(static_cast<HWND>(hwnd_), id);
  if (control == nullptr) return nullptr;
  return controls_.emplace(id, std::make_unique<Win32Control>(*this, control)).first->second.get();
}

void Win32Dialog::SetWindowText(const std::u16string& text) {
  if (!CheckThread()) return;
  SetWindowTextW(static_cast<HWND>(hwnd_), Wide(text).c_str());
}

void* Win32Dialog::IconHandle(const IconImage& icon, bool big) {
  // Loaded once per size, at the system's sizes for its DPI, and kept as long
  // as the program: a shared handle (LR_SHARED) would be the first size
  // loaded for both. The program has the one icon.
  static HICON loaded[2] = {};
  HICON& handle = loaded[big ? 1 : 0];
  if (handle != nullptr) return handle;
  const int cx = GetSystemMetrics(big ? SM_CXICON : SM_CXSMICON);
  const int cy = GetSystemMetrics(big ? SM_CYICON : SM_CYSMICON);
  handle = static_cast<HICON>(LoadImageW(static_cast<HINSTANCE>(toolkit_.Instance()),
                                         MAKEINTRESOURCEW(icon.id), IMAGE_ICON, cx, cy, 0));
  return handle;
}

void Win32Dialog::SetIcon(const IconImage& icon, bool big) {
  if (!CheckThread()) return;
  SendMessageW(static_cast<HWND>(hwnd_), WM_SETICON, big ? ICON_BIG : ICON_SMALL,
               reinterpret_cast<LPARAM>(IconHandle(icon, big)));
}

int Win32Dialog::MessageBox(const std::u16string& text, const std::u16string& caption,
                            MessageBoxButtons buttons) {
  if (!CheckThread()) return kIdCancel;
  const UINT type = buttons == MessageBoxButtons::OkCancelDefaultCancel ? MB_OKCANCEL | MB_DEFBUTTON2
                    : buttons == MessageBoxButtons::OkCancel             ? MB_OKCANCEL
                                                                         : MB_OK;
  const int answer =
      MessageBoxW(static_cast<HWND>(hwnd_), Wide(text).c_str(), Wide(caption).c_str(), type);
  return answer == IDOK ? kIdOk : kIdCancel;
}

FileDialogResult Win32Dialog::ShowFileOpenDialog(const FileDialogRequest& request) {
  if (!CheckThread()) return FileDialogResult{};
  // "label|pattern||" becomes the platform's "label\0pattern\0\0".
  std::wstring filter = Wide(request.filter);
  for (wchar_t& c : filter) {
    if (c == L'|') c = L'\0';
  }
  filter.push_back(L'\0');
  const std::wstring default_ext = Wide(request.default_ext);
  const std::wstring initial_dir = Wide(request.initial_dir);
  std::vector<wchar_t> file(32768, L'\0');
  const std::wstring initial_file = Wide(request.initial_file);
  if (initial_file.size() < file.size()) std::copy(initial_file.begin(), initial_file.end(), file.begin());

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = static_cast<HWND>(hwnd_);
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = initial_dir.empty() ? nullptr : initial_dir.c_str();
  ofn.lpstrDefExt = default_ext.empty() ? nullptr : default_ext.c_str();
  ofn.Flags = request.flags;
  FileDialogResult result;
  if (request.open && GetOpenFileNameW(&ofn)) {
    result.answer = kIdOk;
    result.path = U16(file.data(), wcslen(file.data()));
  }
  return result;
}

bool Win32Dialog::Invoke(const std::function<void()>& call) { return calls_.Invoke(call); }

void Win32Dialog::Post(std::function<void()> call) { calls_.Post(std::move(call)); }

void Win32Dialog::PostDeviceChange(uint32_t event, uintptr_t data) {
  Post([this, event, data] { handler_.OnDeviceChange(event, data); });
}
