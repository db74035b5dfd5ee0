#include "platform/win32/win32_update_locks.h"

#include <chrono>
#include <memory>
#include <thread>

#include "diag/trace.h"
#include "platform/win32/windows_api.h"

// After the seam's headers: its configuration-manager calls.
#include <cfgmgr32.h>

namespace {

// Per session: a receiver is updated by the user who sits at it.
std::wstring ObjectName(const std::string& key) {
  std::wstring name = L"Local\\vantrel-update-";
  for (unsigned char c : key.empty() ? std::string("any") : key) {
    name += (c == '\\') ? L'_' : static_cast<wchar_t>(c);
  }
  return name;
}

struct HeldMapping {
  HANDLE mapping = nullptr;
  ~HeldMapping() {
    // Emptied first: an updater that opens it in the moment before it goes
    // names no stale process.
    if (void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) {
      *static_cast<volatile DWORD*>(view) = 0;
      ::UnmapViewOfFile(view);
    }
    ::CloseHandle(mapping);
  }
};

// A device node's string property, the first string of a list; "" when it
// has none.
std::wstring NodeProperty(DEVINST node, ULONG property) {
  wchar_t buffer[512] = {};
  ULONG size = sizeof buffer - 2 * sizeof(wchar_t);
  ULONG type = 0;
  if (CM_Get_DevNode_Registry_PropertyW(node, property, &type, buffer, &size, 0) != CR_SUCCESS) {
    return {};
  }
  return buffer;
}

std::wstring NodeId(DEVINST node) {
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
  return id;
}

// The device node of an interface path.
bool InterfaceNode(const std::u16string& path, DEVINST* node) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return false;
  SP_DEVICE_INTERFACE_DATA interface_data{};
  interface_data.cbSize = sizeof interface_data;
  bool found = false;
  const std::wstring wide(path.begin(), path.end());
  if (SetupDiOpenDeviceInterfaceW(set, wide.c_str(), 0, &interface_data)) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &size, nullptr);
    std::unique_ptr<uint8_t[]> detail(size >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)
                                          ? new uint8_t[size]
                                          : nullptr);
    if (detail != nullptr) {
      auto* record = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.get());
      record->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      found = SetupDiGetDeviceInterfaceDetailW(set, &interface_data, record, size, nullptr,
                                               &device) != FALSE;
      if (found) *node = device.DevInst;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

uint32_t ReadHolder(HANDLE mapping) {
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(DWORD));
  if (view == nullptr) return 0;
  const uint32_t pid = *static_cast<const volatile DWORD*>(view);
  ::UnmapViewOfFile(view);
  return pid;
}

}  // namespace

std::string Win32UpdateLocks::PortOf(const std::u16string& interface_path) {
  DEVINST node = 0;
  if (!InterfaceNode(interface_path, &node)) return {};
  // Up from the HID collection through the USB interface to the USB
  // device: the first location path found names the port, the same in
  // both of the receiver's modes. Without one (a system that keeps none),
  // the USB device's instance as the hub numbers it ("5&2f1b3c&0&3", its
  // port at the end) does; a serial number would not tell the port.
  std::wstring instance;
  for (int level = 0; level < 4; ++level) {
    const std::wstring location = NodeProperty(node, CM_DRP_LOCATION_PATHS);
    if (!location.empty()) return "location:" + Utf16ToUtf8(std::u16string(location.begin(), location.end()));
    const std::wstring id = NodeId(node);
    if (instance.empty() && id.rfind(L"USB\\", 0) == 0 && id.find(L"&MI_") == std::wstring::npos) {
      const size_t last = id.rfind(L'\\');
      if (last != std::wstring::npos && id.find(L'&', last) != std::wstring::npos) {
        instance = id.substr(0, id.find(L'\\')) + L"-" + id.substr(last + 1);
      }
    }
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
    node = parent;
  }
  if (instance.empty()) return {};
  return "instance:" + Utf16ToUtf8(std::u16string(instance.begin(), instance.end()));
}

UpdateLockAttempt Win32UpdateLocks::TryLock(const std::string& key) {
  UpdateLockAttempt attempt;
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(DWORD), ObjectName(key).c_str());
  if (mapping == nullptr) {
    attempt.problem = "CreateFileMappingW failed (error " + std::to_string(::GetLastError()) + ")";
    attempt.hold = std::make_shared<int>(0);
    return attempt;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // A holder writes its number just after it has made the object: give
    // it that moment rather than name process 0.
    attempt.holder_pid = ReadHolder(mapping);
    for (int i = 0; i < 20 && attempt.holder_pid == 0; ++i) {
      ::Sleep(1);
      attempt.holder_pid = ReadHolder(mapping);
    }
    ::CloseHandle(mapping);
    return attempt;
  }
  if (void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) {
    *static_cast<volatile DWORD*>(view) = ::GetCurrentProcessId();
    ::UnmapViewOfFile(view);
  }
  auto held = std::make_shared<HeldMapping>();
  held->mapping = mapping;
  attempt.hold = held;
  return attempt;
}

uint32_t Win32UpdateLocks::Holder(const std::string& key) {
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, ObjectName(key).c_str());
  if (mapping == nullptr) return 0;
  const uint32_t pid = ReadHolder(mapping);
  ::CloseHandle(mapping);
  return pid;
}
