// The receiver-connection seam: the few platform operations that CHid needs,
// each with the guarantee CHid relies on. Back ends live beside this file
// (sim/, linux/, win32/); CHid and everything above it see only this interface.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// An open interface or channel. Invalid means "not open".
using HidHandle = std::intptr_t;
inline constexpr HidHandle kInvalidHidHandle = -1;

// A snapshot of the present HID interfaces; null when it cannot be taken.
using InterfaceSet = void*;
// A device-notification registration; null when none.
using NotifyHandle = void*;

// Access, sharing and flags for HidPlatform::Open.
enum : uint32_t { kHidAccessRead = 1u, kHidAccessWrite = 2u };
enum : uint32_t { kHidShareRead = 1u, kHidShareWrite = 2u };
enum : uint32_t { kHidOpenSynchronous = 0u, kHidOpenOverlapped = 1u };

// Results of one bounded read (also the codes that CHid's reads return).
inline constexpr uint32_t kReadOk = 0;
inline constexpr uint32_t kReadNotOpen = 128;
inline constexpr uint32_t kReadTimeout = 258;
inline constexpr uint32_t kReadWaitFailed = 0xFFFFFFFFu;

// Device-change events as the dialog receives them (low 16 bits compared).
inline constexpr uint32_t kDeviceNodesChanged = 0x0007;
inline constexpr uint32_t kDeviceArrival = 0x8000;
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;

// HID attributes of an opened interface.
struct HidAttributes {
  uint32_t size = 12;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t version_number = 0;
};

// A window that receives device-change notifications. The toolkit's dialog
// implements it; a back end either posts events to it (they are delivered on
// the user-interface thread) or registers its native window with the system.
class DeviceEventTarget {
 public:
  virtual ~DeviceEventTarget() = default;
  // Safe to call from any thread; the event reaches the window's
  // device-change handler later, on the user-interface thread.
  virtual void PostDeviceChange(uint32_t event, uintptr_t data) = 0;
  // The platform's window handle, where there is one.
  virtual void* NativeWindow() const { return nullptr; }
};

// Interface-detail record, as CHid lays it out in a buffer of DataSize bytes:
// a 32-bit size field holding DetailFixedSize(), then the interface path as
// 16-bit characters ending in a zero character.
inline constexpr uint32_t kDetailPathOffset = 4;

// The path a detail record holds: UTF-16 from kDetailPathOffset up to its
// terminator or the record's end, whichever comes first. The one reader of
// that record, for the receiver's search and every list of interfaces.
inline std::u16string DetailRecordPath(const uint8_t* detail, uint32_t size) {
  std::u16string path;
  for (uint32_t at = kDetailPathOffset; at + 1 < size; at += 2) {
    char16_t c;
    std::memcpy(&c, detail + at, sizeof c);
    if (c == 0) break;
    path += c;
  }
  return path;
}

class HidPlatform {
 public:
  virtual ~HidPlatform() = default;

  // --- enumeration --------------------------------------------------------
  // A snapshot of the present HID interfaces, walked by index; null when it
  // cannot be taken.
  virtual InterfaceSet OpenInterfaceSet() = 0;
  // True while `index` names an interface of the snapshot; false once it
  // passes the last one.
  virtual bool EnumInterface(InterfaceSet set, uint32_t index) = 0;
  // With detail null and detail_size 0: stores the size the record needs in
  // *required_size and fails. With a buffer: fills the record (path from
  // byte kDetailPathOffset on) and succeeds, or fails when the buffer is too
  // small for the path. required_size may be null.
  virtual bool GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail,
                                  uint32_t detail_size, uint32_t* required_size) = 0;
  // The value the platform wants in the record's size field.
  virtual uint32_t DetailFixedSize() const = 0;
  virtual void CloseInterfaceSet(InterfaceSet set) = 0;
  // The heap that detail buffers come from; null when none can be had.
  virtual void* AllocDetail(uint32_t size) { return std::malloc(size); }
  virtual void FreeDetail(void* buffer) { std::free(buffer); }

  // --- interfaces and channels -------------------------------------------
  // kInvalidHidHandle when the interface cannot be opened with that access.
  virtual HidHandle Open(const std::u16string& path, uint32_t access, uint32_t share,
                         uint32_t flags) = 0;
  // Vendor, product and version of an opened interface; false on failure.
  virtual bool GetAttributes(HidHandle handle, HidAttributes* attributes) = 0;
  virtual void Close(HidHandle handle) = 0;

  // --- transfer -------------------------------------------------------------
  // One synchronous output report, report-ID byte first. Blocks until the
  // whole report is taken or refused; true when taken.
  virtual bool Write(HidHandle handle, const uint8_t* report, uint32_t count) = 0;
  // One bounded read of one input report, report-ID byte first (a device
  // without report IDs delivers 0x00 there), into report[0..capacity).
  // Input reports that arrive while no read is pending wait in arrival order
  // and the oldest is taken at once. Waits at most timeout_ms; on time-out the
  // pending read is cancelled and has finished before this returns, so
  // nothing is ever written into `report` afterwards. A read that the
  // platform fails at once (the device has gone) still waits out the time-out.
  // Returns kReadOk, kReadTimeout or kReadWaitFailed; `report` is written only
  // on kReadOk.
  virtual uint32_t ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                             uint32_t timeout_ms) = 0;
  // What the system said when the last write or read on `handle` failed,
  // in its own words ("No such device"); empty when it said nothing (a read
  // that only timed out) or the handle's last transfer succeeded. For
  // kInvalidHidHandle: why this thread's last failed Open failed, naming
  // the interface ("cannot open /dev/hidraw3: Permission denied").
  virtual std::string LastErrorText(HidHandle handle) {
    (void)handle;
    return {};
  }

  // The paths of the present interfaces with these IDs that this user may
  // not open for reading and writing (no permission, where the platform
  // tells that apart from absence), each once; empty when there is none or
  // it cannot tell.
  virtual std::vector<std::u16string> DeniedInterfaces(uint16_t vendor_id, uint16_t product_id) {
    (void)vendor_id;
    (void)product_id;
    return {};
  }

  // --- notifications ----------------------------------------------------------
  // Arrivals and removals of HID interfaces reach `window` from now on as
  // kDeviceArrival and kDeviceRemoveComplete; null on failure.
  virtual NotifyHandle RegisterNotifications(DeviceEventTarget* window) = 0;
  virtual void UnregisterNotifications(NotifyHandle handle) = 0;
};
