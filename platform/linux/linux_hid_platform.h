// The receiver-connection seam on Linux: hidraw nodes found through libudev,
// reports moved with read/write/poll, device changes from a udev monitor.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid_platform.h"

class LinuxHidPlatform : public HidPlatform {
 public:
  LinuxHidPlatform() = default;
  ~LinuxHidPlatform() override;
  LinuxHidPlatform(const LinuxHidPlatform&) = delete;
  LinuxHidPlatform& operator=(const LinuxHidPlatform&) = delete;

  // A snapshot of the hidraw nodes present now, in udev's order; each
  // interface path is the node, e.g. /dev/hidraw3.
  InterfaceSet OpenInterfaceSet() override;
  bool EnumInterface(InterfaceSet set, uint32_t index) override;
  bool GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail, uint32_t detail_size,
                          uint32_t* required_size) override;
  uint32_t DetailFixedSize() const override;
  void CloseInterfaceSet(InterfaceSet set) override;

  // Opens the node with the access asked for (sharing does not apply on
  // Linux) and reads its report descriptor to learn whether input reports
  // carry IDs. Fails when the node cannot be opened or gives no descriptor.
  HidHandle Open(const std::u16string& path, uint32_t access, uint32_t share,
                 uint32_t flags) override;
  // Vendor and product from the kernel; the version is not known (0).
  bool GetAttributes(HidHandle handle, HidAttributes* attributes) override;
  void Close(HidHandle handle) override;

  bool Write(HidHandle handle, const uint8_t* report, uint32_t count) override;
  std::string LastErrorText(HidHandle handle) override;
  // A hidraw node of these IDs that this user may not open for reading and
  // writing (udev's records, so the node need not be opened to be found).
  std::vector<std::u16string> DeniedInterfaces(uint16_t vendor_id, uint16_t product_id) override;
  uint32_t ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                     uint32_t timeout_ms) override;

  // Starts a udev monitor on the hidraw subsystem with a thread of its own;
  // each "add" reaches `window` as kDeviceArrival, each "remove" as
  // kDeviceRemoveComplete. Null when `window` is null or no monitor can be
  // had.
  NotifyHandle RegisterNotifications(DeviceEventTarget* window) override;
  // No event reaches the window after this returns; the thread has ended.
  void UnregisterNotifications(NotifyHandle handle) override;

 private:
  struct OpenNode {
    int fd;
    bool numbered;
    int last_error = 0;  // errno of the handle's last failed transfer
  };
  void NoteError(HidHandle handle, int error);
  bool Lookup(HidHandle handle, OpenNode* node);

  std::mutex mutex_;
  std::map<HidHandle, OpenNode> open_;
};

// The hidraw nodes of the devices with this vendor and product ID, taken from
// udev's records without opening anything, so also the nodes this user may
// not open. Lets a front end tell "no receiver" from "no access to it".
std::vector<std::string> HidrawNodesWithId(uint16_t vendor, uint16_t product);
// Those of the nodes that this user may not open for reading and writing.
std::vector<std::string> DeniedHidrawNodes(uint16_t vendor, uint16_t product);

// The port of a HID device from the physical path the kernel gives it
// (HID_PHYS): for USB the port with the interface left off, e.g.
// "usb-0000:00:14.0-2/input1" gives "usb-0000:00:14.0-2", the same for every
// interface of the device and in both of the receiver's modes.
std::string PortFromHidPhys(std::string_view phys);

// The port of the HID device behind a hidraw node (e.g. "/dev/hidraw3"),
// from udev's records without opening the node; "" when it cannot be told.
std::string HidrawPort(const std::string& node);
