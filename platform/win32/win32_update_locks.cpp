#include "platform/win32/win32_update_locks.h"

#include <memory>

#include "platform/win32/windows_api.h"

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
  ~HeldMapping() { ::CloseHandle(mapping); }
};

uint32_t ReadHolder(HANDLE mapping) {
  void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(DWORD));
  if (view == nullptr) return 0;
  const uint32_t pid = *static_cast<const volatile DWORD*>(view);
  ::UnmapViewOfFile(view);
  return pid;
}

}  // namespace

UpdateLockAttempt Win32UpdateLocks::TryLock(const std::string& key) {
  UpdateLockAttempt attempt;
  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(DWORD), ObjectName(key).c_str());
  if (mapping == nullptr) {
    attempt.problem = "CreateFileMappingW failed";
    attempt.hold = std::make_shared<int>(0);
    return attempt;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    attempt.holder_pid = ReadHolder(mapping);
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
