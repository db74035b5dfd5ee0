// The receiver-connection seam on the Win32 API: device installation
// (SetupDi*), the HID class driver (HidD_*), files with overlapped reads, and
// device notifications for the dialog's window. Each operation passes the
// caller's access, sharing and flags straight through; what to do with the
// results is CHid's business.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/hid_platform.h"

class Win32HidPlatform : public HidPlatform {
 public:
  InterfaceSet OpenInterfaceSet() override;
  bool EnumInterface(InterfaceSet set, uint32_t index) override;
  bool GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail, uint32_t detail_size,
                          uint32_t* required_size) override;
  uint32_t DetailFixedSize() const override;
  void CloseInterfaceSet(InterfaceSet set) override;

  HidHandle Open(const std::u16string& path, uint32_t access, uint32_t share,
                 uint32_t flags) override;
  bool GetAttributes(HidHandle handle, HidAttributes* attributes) override;
  void Close(HidHandle handle) override;

  bool Write(HidHandle handle, const uint8_t* report, uint32_t count) override;
  uint32_t ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                     uint32_t timeout_ms) override;
  // The system's message for the handle's last failed transfer.
  std::string LastErrorText(HidHandle handle) override;

  // Registers window->NativeWindow() for arrivals and removals of HID
  // interfaces; the system then sends WM_DEVICECHANGE to that window. A
  // target without a window (the command line) is told through a
  // message-only window on a thread of the registration's own, on which
  // PostDeviceChange is then called.
  NotifyHandle RegisterNotifications(DeviceEventTarget* window) override;
  void UnregisterNotifications(NotifyHandle handle) override;

 private:
  void NoteError(HidHandle handle, unsigned long error);

  std::mutex mutex_;
  std::map<HidHandle, unsigned long> last_error_;  // GetLastError() values
};

// One bounded overlapped read of up to `capacity` bytes on any handle opened
// with FILE_FLAG_OVERLAPPED (the HID back end's ReadInput; tests use it on a
// named pipe). Same results and guarantees as HidPlatform::ReadInput.
// `error`, when given, receives the system's error code of a read that was
// refused or completed with an error (0 when none).
uint32_t Win32BoundedRead(void* handle, uint8_t* report, uint32_t capacity, uint32_t timeout_ms,
                          unsigned long* error = nullptr);
