#include "platform/win32/win32_update_locks.h"

#include <cstring>
#include <memory>

#include "diag/trace.h"
#include "platform/win32/windows_api.h"

// After the seam's headers: its configuration-manager and security calls.
#include <aclapi.h>
#include <cfgmgr32.h>
#include <sddl.h>

namespace {

// Seen by every session: two users at one machine (a switch of users, a
// remote desktop) update one receiver one at a time.
std::wstring ObjectName(const std::string& key) {
  std::wstring name = L"Global\\vantrel-update-";
  for (unsigned char c : key.empty() ? std::string("any") : key) {
    name += (c == '\\') ? L'_' : static_cast<wchar_t>(c);
  }
  return name;
}

// What every updater asks of the object, and all that anyone is given but
// the system and the administrators: to see that it exists, its count and
// its owner. Nobody else may change it.
constexpr DWORD kLookAccess = SYNCHRONIZE | READ_CONTROL | 0x0001 /* SEMAPHORE_QUERY_STATE */;

struct HeldSemaphore {
  HANDLE semaphore = nullptr;
  ~HeldSemaphore() { ::CloseHandle(semaphore); }
};

// The holder's process number: the semaphore's maximum count.
uint32_t ReadHolder(HANDLE semaphore) {
  struct Counts {
    LONG current;
    LONG maximum;
  } counts{};
  using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const Query query = [] {
    Query fn = nullptr;
    if (FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySemaphore")) {
      static_assert(sizeof fn == sizeof proc, "function pointers of one size");
      std::memcpy(&fn, &proc, sizeof fn);
    }
    return fn;
  }();
  if (query == nullptr || query(semaphore, 0, &counts, sizeof counts, nullptr) < 0) return 0;
  return counts.maximum > 0 ? static_cast<uint32_t>(counts.maximum) : 0;
}

// The user who made the object (its owner), "" when not told.
std::string ReadOwner(HANDLE semaphore) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(semaphore, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t name[256] = {};
  wchar_t domain[256] = {};
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  std::wstring text;
  if (::LookupAccountSidW(nullptr, owner, name, &name_size, domain, &domain_size, &use)) {
    text = domain[0] != L'\0' ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  }
  ::LocalFree(descriptor);
  return Utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

void ReadHolderOf(const std::wstring& name, UpdateLockAttempt* attempt) {
  HANDLE semaphore = ::OpenSemaphoreW(kLookAccess, FALSE, name.c_str());
  if (semaphore == nullptr) return;
  attempt->holder_pid = ReadHolder(semaphore);
  attempt->holder_user = ReadOwner(semaphore);
  ::CloseHandle(semaphore);
}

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

}  // namespace

std::string Win32UpdateLocks::PortOf(const std::u16string& interface_path) {
  DEVINST node = 0;
  if (!InterfaceNode(interface_path, &node)) return {};
  // Up from the HID collection through the USB interface to the USB
  // device: the first location path found names the port, the same in
  // both of the receiver's modes. Without one (a system that keeps none),
  // the USB device's instance as the hub numbers it ("5&2f1b3c&0&3", its
  // port at the end) does; a serial number would not tell the port.
  // Under Wine there is neither: the HID collection is the only node the
  // configuration manager reaches (no parent, no property), and its
  // instance ("HID\VID_3A7C&PID_3109&MI_00\0&<serial>&0&<n>") holds the
  // product, which the boot loader changes, the HID serial and a count of
  // the devices alike: nothing that follows one receiver through its switch.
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
  const std::wstring name = ObjectName(key);
  attempt.lock_name = Utf16ToUtf8(std::u16string(name.begin(), name.end()));
  // Full access for the system and the administrators, a look for all.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00120001;;;WD)", SDDL_REVISION_1, &descriptor,
          nullptr)) {
    attempt.problem = "cannot make the lock's security descriptor (error " +
                      std::to_string(::GetLastError()) + ")";
    return attempt;
  }
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor;
  const LONG pid = static_cast<LONG>(::GetCurrentProcessId());
  // A new object's handle has every access; an existing one is opened
  // with every access, which its descriptor gives nobody but the system
  // and the administrators: "access denied" is the common case of busy.
  HANDLE semaphore = ::CreateSemaphoreW(&security, 0, pid, name.c_str());
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (semaphore != nullptr && error != ERROR_ALREADY_EXISTS) {
    auto held = std::make_shared<HeldSemaphore>();
    held->semaphore = semaphore;
    attempt.hold = held;
    return attempt;
  }
  if (semaphore != nullptr) ::CloseHandle(semaphore);
  // Another's, or one this user may not even open (access denied): busy
  // either way, never skipped.
  if (semaphore != nullptr || error == ERROR_ACCESS_DENIED) {
    ReadHolderOf(name, &attempt);
    return attempt;
  }
  // Something else of that name (an event, a mapping) stands in the way.
  attempt.problem = attempt.lock_name + " cannot be made (error " + std::to_string(error) +
                    "); nothing was touched";
  return attempt;
}

uint32_t Win32UpdateLocks::Holder(const std::string& key) {
  UpdateLockAttempt seen;
  ReadHolderOf(ObjectName(key), &seen);
  return seen.holder_pid;
}
