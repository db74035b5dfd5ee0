// A simulated HID bus behind the receiver-connection seam: a list of present
// HID interfaces (plain devices that tests add, and receiver models that it
// carries), per-handle input queues with bounded reads, a log of every output
// report, device-change events for registered windows, call counters, and
// faults on demand. Thread-safe: the update worker, the user-interface
// thread and the models' scheduler threads use it at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/hid_platform.h"
#include "platform/sim/receiver_model.h"

// A HID interface as enumeration shows it.
struct SimDeviceInfo {
  std::u16string path;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint16_t version_number = 0x0100;
};

// Faults of one interface, by path (they stay when a device of that path
// leaves and comes back).
struct SimDeviceFaults {
  uint32_t refused_access = 0;  // an Open asking for any of these kHidAccess bits fails
  bool attributes_fail = false;
  bool detail_fails = false;    // the detail fetch fails even into a buffer of the required size
  // Every Open fails, as for a user without the rights to the node; the
  // bus then names the interface in DeniedInterfaces.
  bool permission_denied = false;
};

// Faults of the bus as a whole.
struct SimBusFaults {
  bool interface_set_fails = false;
  uint32_t alloc_detail_fails_from = 0;  // the k-th AllocDetail call (from 1) and later ones
                                         // return null; 0: never
  bool register_fails = false;
  uint32_t read_wait_failures = 0;       // that many next reads fail their wait at once
  bool write_fails = false;              // every write is refused
};

// Call counters. "Calls" count every call, failed ones included.
struct SimBusStats {
  uint32_t interface_sets_opened = 0;
  uint32_t interface_sets_closed = 0;
  uint32_t interface_sets_live = 0;
  uint32_t bad_interface_set_closes = 0;  // of a set that is not open
  uint32_t detail_allocs = 0;             // calls
  uint32_t detail_frees = 0;
  uint32_t detail_buffers_live = 0;
  uint32_t bad_detail_frees = 0;          // of a buffer the bus did not hand out
  uint32_t opens = 0;                     // calls
  uint32_t failed_opens = 0;
  uint32_t closes = 0;                    // calls
  uint32_t bad_closes = 0;                // of a handle that is not open
  uint32_t open_handles = 0;
  uint32_t registrations = 0;             // calls
  uint32_t unregistrations = 0;           // calls
  uint32_t bad_unregistrations = 0;       // of a registration that does not exist
  uint32_t active_registrations = 0;
  uint32_t writes = 0;
  uint32_t reads = 0;
};

// One output report handed to Write, bytes exactly as given.
struct SimWrite {
  HidHandle handle = kInvalidHidHandle;
  std::u16string path;  // of the handle's interface; empty for a handle not open
  std::vector<uint8_t> bytes;
  bool accepted = false;
};

// One report transfer (a Write or a ReadInput call), with the thread that
// made it, in the order the calls came in.
struct SimTransfer {
  enum class Kind { Write, Read };
  Kind kind = Kind::Write;
  std::thread::id thread;
};

// Interface paths of a receiver in each mode; empty: a default of the bus.
struct SimReceiverPaths {
  std::u16string app;
  std::u16string boot;
};

class SimHidBus : public HidPlatform {
 public:
  using DeviceId = uint64_t;  // one appearance of a device on the bus; never 0

  // The fixed part of the detail record, as in a 32-bit build.
  static constexpr uint32_t kDetailFixedSize = 6;
  // Reports kept per handle while nobody reads; the oldest goes first.
  static constexpr size_t kDefaultInputBufferLimit = 32;

  SimHidBus();
  // Destroys the receivers first (no device-change events then).
  ~SimHidBus() override;
  SimHidBus(const SimHidBus&) = delete;
  SimHidBus& operator=(const SimHidBus&) = delete;

  // A Windows-style interface path:
  // \\?\hid#vid_3a7c&pid_3109<collection>#<instance>#{4d1e55b2-...}
  static std::u16string InterfacePath(uint16_t vendor_id, uint16_t product_id,
                                      std::u16string_view instance,
                                      std::u16string_view collection = u"");

  // --- devices --------------------------------------------------------------
  // Appends a plain device (no model: its writes are taken, its input comes
  // from InjectInput) and posts its arrival.
  DeviceId AddDevice(const SimDeviceInfo& info);
  // Takes a plain device off the bus and posts its removal; false when it is
  // not present or is a receiver (ReceiverModel::Unplug does that).
  bool RemoveDevice(DeviceId id);
  // Hands an input report (report-ID byte first) to every open handle of a
  // present device; false when it is not present.
  bool InjectInput(DeviceId id, const std::vector<uint8_t>& report);
  // A receiver model carried by the bus, owned by it and plugged in at once
  // in config.start_mode. It lives as long as the bus.
  ReceiverModel& AddReceiver(const ReceiverConfig& config, const SimReceiverPaths& paths = {});
  // The receiver's interface while it is on the bus.
  std::optional<SimDeviceInfo> ReceiverInterface(const ReceiverModel& model) const;
  std::optional<DeviceId> ReceiverDeviceId(const ReceiverModel& model) const;
  // Present interfaces in enumeration order.
  std::vector<SimDeviceInfo> Devices() const;
  bool Present(const std::u16string& path) const;

  // --- faults, counters, logs -------------------------------------------------
  void SetDeviceFaults(const std::u16string& path, const SimDeviceFaults& faults);
  void SetFaults(const SimBusFaults& faults);
  SimBusFaults Faults() const;
  SimBusStats Stats() const;
  std::vector<SimWrite> Writes() const;
  // Every Write and ReadInput call so far, with its thread.
  std::vector<SimTransfer> Transfers() const;
  size_t TransferCount() const;
  void ClearWrites();
  // Off: writes and transfers are no longer logged, so a long run (the
  // command line's simulated receiver, the benchmarks) does not grow with
  // the image.
  void KeepLogs(bool keep);
  void SetInputBufferLimit(size_t reports);
  // Windows that hear kDeviceNodesChanged on every arrival and removal, as
  // the system tells every top-level window, registered or not.
  void AddBroadcastTarget(DeviceEventTarget* target);
  void RemoveBroadcastTarget(DeviceEventTarget* target);

  // --- HidPlatform ------------------------------------------------------------
  InterfaceSet OpenInterfaceSet() override;
  bool EnumInterface(InterfaceSet set, uint32_t index) override;
  // Also fails when the record's size field does not hold DetailFixedSize(),
  // as the platform's does.
  bool GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail, uint32_t detail_size,
                          uint32_t* required_size) override;
  uint32_t DetailFixedSize() const override { return kDetailFixedSize; }
  void CloseInterfaceSet(InterfaceSet set) override;
  void* AllocDetail(uint32_t size) override;
  void FreeDetail(void* buffer) override;
  // Also fails when the sharing of an open handle on the interface excludes
  // the access asked for, or the sharing asked for excludes its access.
  HidHandle Open(const std::u16string& path, uint32_t access, uint32_t share,
                 uint32_t flags) override;
  bool GetAttributes(HidHandle handle, HidAttributes* attributes) override;
  void Close(HidHandle handle) override;
  // Refused (false) for a handle not open for writing, a device that has
  // left, or a report that the receiver's current mode cannot take.
  bool Write(HidHandle handle, const uint8_t* report, uint32_t count) override;
  // Reports already queued on a handle stay readable after its device left;
  // after that, and on a handle not open for reading, a read waits out its
  // time-out.
  std::string LastErrorText(HidHandle handle) override;
  std::vector<std::u16string> DeniedInterfaces(uint16_t vendor_id, uint16_t product_id) override;
  uint32_t ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                     uint32_t timeout_ms) override;
  // Fails (null) for a null window.
  NotifyHandle RegisterNotifications(DeviceEventTarget* window) override;
  void UnregisterNotifications(NotifyHandle handle) override;

 private:
  class ReceiverSlot;
  struct Device {
    DeviceId id;
    SimDeviceInfo info;
    ReceiverSlot* slot;  // null for a plain device
  };
  struct HandleState {
    DeviceId device;
    std::u16string path;
    uint32_t access;
    uint32_t share;
    std::deque<std::vector<uint8_t>> queue;
    std::condition_variable arrived;
    // As a real system says it when the device has left under a handle.
    std::string last_error;
  };
  struct Snapshot {
    std::vector<std::u16string> paths;
  };

  DeviceId AppendDevice(const SimDeviceInfo& info, ReceiverSlot* slot);  // mutex_ held
  bool DropDevice(DeviceId id);                                          // mutex_ held
  void DeliverLocked(DeviceId id, const std::vector<uint8_t>& report);
  const Device* FindDevice(DeviceId id) const;
  void PostEvent(uint32_t event);
  // mutex_ held
  void LogWrite(SimWrite entry);
  void LogTransfer(SimTransfer::Kind kind);
  // Receiver slots call these.
  void SlotJoin(ReceiverSlot& slot, ReceiverMode mode);
  void SlotLeave(ReceiverSlot& slot);
  void SlotDeliver(ReceiverSlot& slot, const uint8_t* report, size_t n);

  // Lock order: post_mutex_, then mutex_. Events are posted under post_mutex_
  // alone, so a window can be unregistered safely and no event reaches it
  // afterwards.
  std::recursive_mutex post_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable never_;  // waits that nothing ends early
  bool closing_ = false;

  std::vector<Device> devices_;
  DeviceId next_device_ = 1;
  std::vector<std::unique_ptr<ReceiverSlot>> slots_;
  std::map<std::u16string, SimDeviceFaults> device_faults_;
  SimBusFaults faults_;
  SimBusStats stats_;
  std::map<HidHandle, std::shared_ptr<HandleState>> handles_;
  HidHandle next_handle_ = 0x100;
  std::map<InterfaceSet, std::unique_ptr<Snapshot>> snapshots_;
  std::set<void*> detail_buffers_;
  std::map<NotifyHandle, DeviceEventTarget*> registrations_;
  uintptr_t next_registration_ = 0x7000;
  std::vector<DeviceEventTarget*> broadcast_;
  std::vector<SimWrite> writes_;
  std::vector<SimTransfer> transfers_;
  bool keep_logs_ = true;
  size_t input_buffer_limit_ = kDefaultInputBufferLimit;
};
