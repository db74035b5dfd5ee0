#include "platform/win32/win32_hid_platform.h"

#include "platform/win32/windows_api.h"

#include "diag/trace.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// What an InterfaceSet points to: the device-information set and the class
// it was taken for.
struct Win32InterfaceSet {
  HDEVINFO info = INVALID_HANDLE_VALUE;
  GUID hid_guid{};
};

Win32InterfaceSet* AsSet(InterfaceSet set) { return static_cast<Win32InterfaceSet*>(set); }

HANDLE AsHandle(HidHandle handle) { return reinterpret_cast<HANDLE>(handle); }

bool InterfaceAt(Win32InterfaceSet* set, uint32_t index, SP_DEVICE_INTERFACE_DATA* data) {
  std::memset(data, 0, sizeof *data);
  data->cbSize = sizeof *data;
  return SetupDiEnumDeviceInterfaces(set->info, nullptr, &set->hid_guid, index, data) != FALSE;
}

// Waits out what is left of a read's time-out; a failed read must not come
// back sooner than one that found nothing.
void WaitOut(ULONGLONG started, uint32_t timeout_ms) {
  const ULONGLONG elapsed = GetTickCount64() - started;
  if (elapsed < timeout_ms) Sleep(static_cast<DWORD>(timeout_ms - elapsed));
}

// Why this thread's last failed Open failed (see LastErrorText).
thread_local std::string open_error;

// The system's words for an error code, without their line break.
std::string SystemText(unsigned long error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string wide;
  for (DWORD i = 0; i < n; ++i) wide += static_cast<char16_t>(text[i]);
  if (text != nullptr) LocalFree(text);
  // The system ends its messages with a line break.
  while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u' ')) {
    wide.pop_back();
  }
  if (wide.empty()) return "error " + std::to_string(error);
  return Utf16ToUtf8(wide);
}

}  // namespace

InterfaceSet Win32HidPlatform::OpenInterfaceSet() {
  auto* set = new Win32InterfaceSet;
  HidD_GetHidGuid(&set->hid_guid);
  set->info = SetupDiGetClassDevsW(&set->hid_guid, nullptr, nullptr,
                                   DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set->info == INVALID_HANDLE_VALUE) {
    delete set;
    return nullptr;
  }
  return set;
}

bool Win32HidPlatform::EnumInterface(InterfaceSet set, uint32_t index) {
  SP_DEVICE_INTERFACE_DATA data;
  return InterfaceAt(AsSet(set), index, &data);
}

bool Win32HidPlatform::GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail,
                                          uint32_t detail_size, uint32_t* required_size) {
  SP_DEVICE_INTERFACE_DATA data;
  if (!InterfaceAt(AsSet(set), index, &data)) return false;
  DWORD required = 0;
  const BOOL ok = SetupDiGetDeviceInterfaceDetailW(
      AsSet(set)->info, &data, static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detail),
      detail_size, &required, nullptr);
  if (required_size != nullptr) *required_size = required;
  return ok != FALSE;
}

uint32_t Win32HidPlatform::DetailFixedSize() const {
  return sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
}

void Win32HidPlatform::CloseInterfaceSet(InterfaceSet set) {
  if (set == nullptr) return;
  SetupDiDestroyDeviceInfoList(AsSet(set)->info);
  delete AsSet(set);
}

HidHandle Win32HidPlatform::Open(const std::u16string& path, uint32_t access, uint32_t share,
                                 uint32_t flags) {
  const std::wstring wide(path.begin(), path.end());
  DWORD desired = 0;
  if (access & kHidAccessRead) desired |= GENERIC_READ;
  if (access & kHidAccessWrite) desired |= GENERIC_WRITE;
  DWORD sharing = 0;
  if (share & kHidShareRead) sharing |= FILE_SHARE_READ;
  if (share & kHidShareWrite) sharing |= FILE_SHARE_WRITE;
  const DWORD attributes = (flags & kHidOpenOverlapped) ? FILE_FLAG_OVERLAPPED : 0;
  HANDLE h = CreateFileW(wide.c_str(), desired, sharing, nullptr, OPEN_EXISTING, attributes,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    open_error = "cannot open " + Utf16ToUtf8(path) + ": " + SystemText(error);
    return kInvalidHidHandle;
  }
  return reinterpret_cast<HidHandle>(h);
}

bool Win32HidPlatform::GetAttributes(HidHandle handle, HidAttributes* attributes) {
  HIDD_ATTRIBUTES a{};
  a.Size = sizeof a;
  if (!HidD_GetAttributes(AsHandle(handle), &a)) return false;
  attributes->size = a.Size;
  attributes->vendor_id = a.VendorID;
  attributes->product_id = a.ProductID;
  attributes->version_number = a.VersionNumber;
  return true;
}

void Win32HidPlatform::Close(HidHandle handle) {
  if (handle != kInvalidHidHandle) CloseHandle(AsHandle(handle));
  std::lock_guard<std::mutex> lock(mutex_);
  last_error_.erase(handle);
}

bool Win32HidPlatform::Write(HidHandle handle, const uint8_t* report, uint32_t count) {
  DWORD written = 0;
  const bool ok = WriteFile(AsHandle(handle), report, count, &written, nullptr) != FALSE;
  NoteError(handle, ok ? 0 : GetLastError());
  return ok;
}

uint32_t Win32HidPlatform::ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                                     uint32_t timeout_ms) {
  unsigned long error = 0;
  const uint32_t code = Win32BoundedRead(AsHandle(handle), report, capacity, timeout_ms, &error);
  NoteError(handle, error);
  return code;
}

void Win32HidPlatform::NoteError(HidHandle handle, unsigned long error) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_error_[handle] = error;
}

std::string Win32HidPlatform::LastErrorText(HidHandle handle) {
  if (handle == kInvalidHidHandle) return open_error;
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_error_.find(handle);
    if (it != last_error_.end()) error = it->second;
  }
  if (error == 0) return {};
  return SystemText(error);
}

uint32_t Win32BoundedRead(void* handle, uint8_t* report, uint32_t capacity, uint32_t timeout_ms,
                          unsigned long* error) {
  unsigned long ignored = 0;
  unsigned long& err = error != nullptr ? *error : ignored;
  err = 0;
  const ULONGLONG started = GetTickCount64();
  // Unnamed, manual reset, created signalled: starting the read resets it.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  if (event == nullptr) return kReadWaitFailed;
  // The read lands here, never in the caller's buffer, so a completion after
  // this function has returned could not touch the caller's memory even if
  // the cancellation below were not waited for.
  std::vector<uint8_t> inbuffer(capacity);
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  const BOOL started_now = ReadFile(handle, inbuffer.data(), capacity, nullptr, &overlapped);
  const bool pending = started_now != FALSE || GetLastError() == ERROR_IO_PENDING;
  if (!pending) {
    // Refused at once (the device has gone): no report, and the event may
    // still be signalled from its creation.
    err = GetLastError();
    CloseHandle(event);
    WaitOut(started, timeout_ms);
    return kReadTimeout;
  }
  const DWORD waited = WaitForSingleObject(event, timeout_ms);
  DWORD transferred = 0;
  bool have_report = false;
  if (waited == WAIT_OBJECT_0) {
    have_report = GetOverlappedResult(handle, &overlapped, &transferred, FALSE) != FALSE;
  } else {
    // Cancel the read and let it finish before inbuffer and overlapped go.
    // A report that completed the read in the meantime is kept, not lost.
    CancelIo(handle);
    have_report = GetOverlappedResult(handle, &overlapped, &transferred, TRUE) != FALSE;
    // A read cancelled by its own time-out is no error of the device's.
    if (!have_report && GetLastError() == ERROR_OPERATION_ABORTED) SetLastError(0);
  }
  if (!have_report) err = GetLastError();
  CloseHandle(event);
  if (waited == WAIT_FAILED && !have_report) return kReadWaitFailed;
  if (!have_report) {
    // Completed with an error (the device left during the read).
    if (waited == WAIT_OBJECT_0) WaitOut(started, timeout_ms);
    return kReadTimeout;
  }
  std::memcpy(report, inbuffer.data(), transferred < capacity ? transferred : capacity);
  return kReadOk;
}

namespace {

// A registration: the window's, or, for a target without a window (the
// command line), that of a message-only window on a thread of its own,
// since the system tells windows alone of devices that come and go.
struct Registration {
  DeviceEventTarget* target = nullptr;
  HDEVNOTIFY notify = nullptr;
  HANDLE thread = nullptr;
  DWORD thread_id = 0;
  HANDLE ready = nullptr;
};

HDEVNOTIFY RegisterHidInterfaces(HWND hwnd) {
  DEV_BROADCAST_DEVICEINTERFACE_W filter;
  std::memset(&filter, 0, sizeof filter);
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  HidD_GetHidGuid(&filter.dbcc_classguid);
  return RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

LRESULT CALLBACK ChangesWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DEVICECHANGE) {
    auto* r = reinterpret_cast<Registration*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (r != nullptr) {
      r->target->PostDeviceChange(static_cast<uint32_t>(wparam), static_cast<uintptr_t>(lparam));
    }
    return TRUE;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

DWORD WINAPI ChangesWindowThread(void* arg) {
  auto* r = static_cast<Registration*>(arg);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = ChangesWindowProc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VantrelDeviceChanges";
  RegisterClassW(&window_class);  // a second registration fails harmlessly
  HWND hwnd = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, window_class.hInstance, nullptr);
  if (hwnd != nullptr) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(r));
    r->notify = RegisterHidInterfaces(hwnd);
  }
  SetEvent(r->ready);
  MSG msg;
  while (hwnd != nullptr && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  if (r->notify != nullptr) UnregisterDeviceNotification(r->notify);
  if (hwnd != nullptr) DestroyWindow(hwnd);
  return 0;
}

}  // namespace

NotifyHandle Win32HidPlatform::RegisterNotifications(DeviceEventTarget* window) {
  if (window == nullptr) return nullptr;
  auto* r = new Registration;
  r->target = window;
  if (window->NativeWindow() != nullptr) {
    r->notify = RegisterHidInterfaces(static_cast<HWND>(window->NativeWindow()));
  } else {
    r->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (r->ready != nullptr) {
      r->thread = CreateThread(nullptr, 0, ChangesWindowThread, r, 0, &r->thread_id);
      if (r->thread != nullptr) WaitForSingleObject(r->ready, INFINITE);
    }
  }
  if (r->notify == nullptr) {
    UnregisterNotifications(r);
    return nullptr;
  }
  return r;
}

void Win32HidPlatform::UnregisterNotifications(NotifyHandle handle) {
  auto* r = static_cast<Registration*>(handle);
  if (r == nullptr) return;
  if (r->thread != nullptr) {
    // The thread unregisters and destroys its window itself.
    PostThreadMessageW(r->thread_id, WM_QUIT, 0, 0);
    WaitForSingleObject(r->thread, INFINITE);
    CloseHandle(r->thread);
  } else if (r->notify != nullptr) {
    UnregisterDeviceNotification(r->notify);
  }
  if (r->ready != nullptr) CloseHandle(r->ready);
  delete r;
}
