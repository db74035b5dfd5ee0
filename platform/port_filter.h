// A filter in front of a receiver-connection back end that lets the search
// see only the interfaces on one port: with two receivers plugged in, CHid
// and the update find the chosen one and follow it through its restart into
// the boot loader and back, since a receiver keeps its port across that.
#pragma once

#include <functional>
#include <string>

#include "platform/hid_platform.h"

// The port of an interface path ("" when it has none or cannot be told).
// On Linux the physical path the kernel gives the HID device.
using PortOfPath = std::function<std::string(const std::u16string& path)>;

class PortFilteredHidPlatform : public HidPlatform {
 public:
  PortFilteredHidPlatform(HidPlatform& inner, std::string port, PortOfPath port_of);

  // A snapshot of the inner back end's interfaces on the port, walked by
  // index 0, 1, ... like any other.
  InterfaceSet OpenInterfaceSet() override;
  bool EnumInterface(InterfaceSet set, uint32_t index) override;
  bool GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail, uint32_t detail_size,
                          uint32_t* required_size) override;
  uint32_t DetailFixedSize() const override { return inner_.DetailFixedSize(); }
  void CloseInterfaceSet(InterfaceSet set) override;
  void* AllocDetail(uint32_t size) override { return inner_.AllocDetail(size); }
  void FreeDetail(void* buffer) override { inner_.FreeDetail(buffer); }

  // Everything else is the inner back end's.
  HidHandle Open(const std::u16string& path, uint32_t access, uint32_t share,
                 uint32_t flags) override {
    return inner_.Open(path, access, share, flags);
  }
  bool GetAttributes(HidHandle handle, HidAttributes* attributes) override {
    return inner_.GetAttributes(handle, attributes);
  }
  void Close(HidHandle handle) override { inner_.Close(handle); }
  bool Write(HidHandle handle, const uint8_t* report, uint32_t count) override {
    return inner_.Write(handle, report, count);
  }
  std::string LastErrorText(HidHandle handle) override { return inner_.LastErrorText(handle); }
  // Those of the inner back end's on the port.
  std::vector<std::u16string> DeniedInterfaces(uint16_t vendor_id, uint16_t product_id) override;
  uint32_t ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                     uint32_t timeout_ms) override {
    return inner_.ReadInput(handle, report, capacity, timeout_ms);
  }
  NotifyHandle RegisterNotifications(DeviceEventTarget* window) override {
    return inner_.RegisterNotifications(window);
  }
  void UnregisterNotifications(NotifyHandle handle) override {
    inner_.UnregisterNotifications(handle);
  }

 private:
  HidPlatform& inner_;
  const std::string port_;
  const PortOfPath port_of_;
};
