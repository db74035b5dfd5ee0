/*
 * Finds hidraw nodes through libudev, opens them and moves reports on them through hidraw_io, and
 * passes on the subsystem's add and remove events from a separate thread. An interface set is a
 * heap snapshot of node paths, read by index until CloseInterfaceSet frees it. Open hands out the
 * file descriptor itself as the handle and records it in open_ under mutex_, where the transfers
 * look it up. They work on a copy of the record, outside the mutex, and then store their errno for
 * LastErrorText. The free functions at the end answer from udev's records which nodes carry given
 * IDs and which port a node is on.
 */
#include "platform/linux/linux_hid_platform.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/trace.h"
#include "platform/linux/hidraw_io.h"
#include "platform/linux/report_descriptor.h"

namespace {

// Why this thread's last failed Open failed (see LastErrorText).
thread_local std::string open_error;

// The size field of a detail record: a 32-bit size and one 16-bit character.
constexpr uint32_t kDetailFixedSize = 6;

// What an InterfaceSet points to. The paths are copied once, so an index keeps its meaning while
// devices come and go.
struct Snapshot {
  std::vector<std::u16string> paths;
};

Snapshot* AsSnapshot(InterfaceSet set) { return static_cast<Snapshot*>(set); }

// Bytes of a whole detail record, closing zero included: "/dev/hidraw3" has 12 characters, so 13 *
// 2 = 26 bytes follow the path's offset.
uint32_t DetailSizeFor(const std::u16string& path) {
  return kDetailPathOffset + static_cast<uint32_t>((path.size() + 1) * sizeof(char16_t));
}

// Watches the hidraw subsystem on a thread of its own and posts every arrival
// and removal to one window.
class DeviceMonitor {
 public:
  // Gives a running monitor, which from then on is freed through Stop alone, or null when a step
  // of Open failed.
  static DeviceMonitor* Start(DeviceEventTarget* target) {
    auto* monitor = new DeviceMonitor(target);
    if (!monitor->Open()) {
      delete monitor;
      return nullptr;
    }
    monitor->thread_ = std::thread([monitor] { monitor->Run(); });
    return monitor;
  }

  // Ends delivery: once this returns no event reaches the window. Called on
  // the monitor's own thread (a window that handles events synchronously),
  // the thread is left to end by itself and frees the monitor.
  void Stop() {
    // The flag holds back an event already received but not yet posted; the write to the eventfd
    // wakes a poll that has no time-out of its own.
    stopping_.store(true);
    const uint64_t one = 1;
    ssize_t ignored = write(stop_fd_, &one, sizeof one);
    (void)ignored;
    // A thread cannot join itself, and Run is still on the stack beneath this call, so deleting
    // here would take the members away from under it. Run deletes the monitor as its last act
    // instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      free_on_exit_.store(true);
      thread_.detach();
      return;
    }
    // Run uses the members until it returns, so the join has to come before the delete.
    if (thread_.joinable()) thread_.join();
    delete this;
  }

 private:
  explicit DeviceMonitor(DeviceEventTarget* target) : target_(target) {}

  // Also runs on a monitor that Open left half made, hence the check of each resource.
  ~DeviceMonitor() {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
    if (stop_fd_ >= 0) close(stop_fd_);
  }

  // Stops at the first failure without undoing the earlier steps; Start then deletes the monitor,
  // and the destructor releases what had been acquired.
  bool Open() {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return false;
    udev_ = udev_new();
    if (udev_ == nullptr) return false;
    // With udevd running, its events come after the rules have given the
    // node its owner and mode; without it, only the kernel's are there.
    const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    monitor_ = udev_monitor_new_from_netlink(udev_, source);
    if (monitor_ == nullptr) return false;
    // The filter is set before receiving starts, so that events of other subsystems do not fill
    // the queue.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      return false;
    }
    // A burst of events (a hub with many devices) must not overflow the
    // socket and lose the receiver's return. Raising the size needs
    // privileges; without them the default stays.
    udev_monitor_set_receive_buffer_size(monitor_, 1 << 20);
    return true;
  }

  void Run() {
    const int monitor_fd = udev_monitor_get_fd(monitor_);
    while (!stopping_.load()) {
      pollfd fds[2] = {{monitor_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A stop request goes before any device event that is waiting as well.
      if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) break;
      // POLLERR goes on to the receive call, which picks up the socket's pending error; if it were
      // skipped here, poll would return at once over and over.
      if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
      udev_device* device = udev_monitor_receive_device(monitor_);
      if (device == nullptr) continue;
      const char* action = udev_device_get_action(device);
      const char* subsystem = udev_device_get_subsystem(device);
      // Stays 0 for actions other than "add" and "remove", such as "change", and then nothing is
      // posted.
      uint32_t event = 0;
      if (action != nullptr && subsystem != nullptr && std::strcmp(subsystem, "hidraw") == 0) {
        if (std::strcmp(action, "add") == 0) event = kDeviceArrival;
        if (std::strcmp(action, "remove") == 0) event = kDeviceRemoveComplete;
      }
      udev_device_unref(device);
      if (event != 0 && !stopping_.load()) target_->PostDeviceChange(event, 0);
    }
    if (free_on_exit_.load()) delete this;
  }

  // Not owned: it has to live until delivery has ended.
  DeviceEventTarget* target_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int stop_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Set by Stop on the monitor's own thread, to hand the deletion over to Run.
  std::atomic<bool> free_on_exit_{false};
};

}  // namespace

// Takes no lock, so no other call may still be running. Monitors are not kept in open_: they end
// through UnregisterNotifications.
LinuxHidPlatform::~LinuxHidPlatform() {
  for (auto& [handle, node] : open_) close(node.fd);
}

// Null means that libudev gave no context or enumerator; a failed match or scan still gives a set,
// but an empty one.
InterfaceSet LinuxHidPlatform::OpenInterfaceSet() {
  udev* u = udev_new();
  if (u == nullptr) return nullptr;
  udev_enumerate* e = udev_enumerate_new(u);
  if (e == nullptr) {
    udev_unref(u);
    return nullptr;
  }
  auto* snapshot = new Snapshot;
  if (udev_enumerate_add_match_subsystem(e, "hidraw") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      udev_device* device = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
      if (device == nullptr) continue;  // gone since the scan
      if (const char* node = udev_device_get_devnode(device)) {
        snapshot->paths.push_back(Utf8ToUtf16(node));
      }
      udev_device_unref(device);
    }
  }
  udev_enumerate_unref(e);
  udev_unref(u);
  return snapshot;
}

bool LinuxHidPlatform::EnumInterface(InterfaceSet set, uint32_t index) {
  return set != nullptr && index < AsSnapshot(set)->paths.size();
}

// Serves the usual pair of calls: with a null or short buffer it stores the size needed and
// returns false, with a large enough one it copies the path. A bad index leaves required_size
// untouched. Nothing before kDetailPathOffset is written, so the size field stays as the caller
// set it.
bool LinuxHidPlatform::GetInterfaceDetail(InterfaceSet set, uint32_t index, void* detail,
                                          uint32_t detail_size, uint32_t* required_size) {
  if (!EnumInterface(set, index)) return false;
  const std::u16string& path = AsSnapshot(set)->paths[index];
  const uint32_t needed = DetailSizeFor(path);
  if (required_size != nullptr) *required_size = needed;
  if (detail == nullptr || detail_size < needed) return false;
  auto* bytes = static_cast<uint8_t*>(detail);
  std::memcpy(bytes + kDetailPathOffset, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return true;
}

uint32_t LinuxHidPlatform::DetailFixedSize() const { return kDetailFixedSize; }

void LinuxHidPlatform::CloseInterfaceSet(InterfaceSet set) { delete AsSnapshot(set); }

HidHandle LinuxHidPlatform::Open(const std::u16string& path, uint32_t access, uint32_t,
                                 uint32_t) {
  // Also the mode when neither access flag is given.
  int mode = O_RDONLY;
  if ((access & kHidAccessRead) != 0 && (access & kHidAccessWrite) != 0) {
    mode = O_RDWR;
  } else if ((access & kHidAccessWrite) != 0) {
    mode = O_WRONLY;
  }
  const std::string node = Utf16ToUtf8(path);
  const auto failed = [&](const std::string& why) {
    open_error = "cannot open " + node + ": " + why;
    return kInvalidHidHandle;
  };
  const auto no_descriptor = [&](int fd) {
    // The text is made before close(), which may change errno.
    const std::string why = std::string("no report descriptor (") + std::strerror(errno) + ")";
    close(fd);
    return failed(why);
  };
  // c_str() would end at an embedded zero, and a different path from the one asked for would be
  // opened.
  if (node.empty() || node.find('\0') != std::string::npos) return failed("not a device node");
  // Non-blocking so that a read after poll() never sleeps; hidraw writes do
  // not depend on it.
  const int fd = open(node.c_str(), mode | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(std::strerror(errno));

  // Without its descriptor we cannot tell how the kernel lays out the
  // device's reports, so the device is not usable.
  int size = 0;
  hidraw_report_descriptor descriptor{};
  if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return no_descriptor(fd);
  // Checked while still signed, before the size is used as the length of a fixed array.
  if (size < 0 || size > static_cast<int>(sizeof descriptor.value)) {
    close(fd);
    return failed("its report descriptor is " + std::to_string(size) + " bytes long");
  }
  // The kernel reads this field to learn how many bytes to copy, so it is set before the second
  // ioctl.
  descriptor.size = static_cast<uint32_t>(size);
  if (ioctl(fd, HIDIOCGRDESC, &descriptor) < 0) return no_descriptor(fd);
  const bool numbered = InputReportsNumbered(descriptor.value, descriptor.size);

  std::lock_guard<std::mutex> lock(mutex_);
  open_[fd] = OpenNode{fd, numbered, 0};
  return fd;
}

// Copies the record out so that the mutex is free during the transfer: a read may wait for its
// whole time-out, and other handles must not wait with it.
bool LinuxHidPlatform::Lookup(HidHandle handle, OpenNode* node) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(handle);
  if (it == open_.end()) return false;
  *node = it->second;
  return true;
}

bool LinuxHidPlatform::GetAttributes(HidHandle handle, HidAttributes* attributes) {
  OpenNode node{};
  if (attributes == nullptr || !Lookup(handle, &node)) return false;
  hidraw_devinfo info{};
  if (ioctl(node.fd, HIDIOCGRAWINFO, &info) < 0) return false;
  // The kernel's fields are signed 16-bit numbers; the cast brings back the ID, e.g. -4083 becomes
  // 0xF00D.
  attributes->vendor_id = static_cast<uint16_t>(info.vendor);
  attributes->product_id = static_cast<uint16_t>(info.product);
  attributes->version_number = 0;
  return true;
}

void LinuxHidPlatform::Close(HidHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(handle);
  if (it == open_.end()) return;
  // Closed and erased under one lock: the kernel may give the number to another thread's Open at
  // once, and that Open's new record must not be the one erased.
  close(it->second.fd);
  open_.erase(it);
}

bool LinuxHidPlatform::Write(HidHandle handle, const uint8_t* report, uint32_t count) {
  OpenNode node{};
  if (!Lookup(handle, &node)) return false;
  int error = 0;
  const bool written = WriteHidrawReport(node.fd, report, count, &error);
  // A success stores 0 and so clears an older error. A write taken only in part returns false with
  // 0 too, and LastErrorText is then empty.
  NoteError(handle, error);
  return written;
}

uint32_t LinuxHidPlatform::ReadInput(HidHandle handle, uint8_t* report, uint32_t capacity,
                                     uint32_t timeout_ms) {
  OpenNode node{};
  if (!Lookup(handle, &node)) return kReadWaitFailed;
  int error = 0;
  const uint32_t code =
      ReadHidrawReport(node.fd, node.numbered, report, capacity, timeout_ms, &error);
  // A device that has gone reads as kReadTimeout; the errno kept here is what tells it from a
  // quiet one.
  NoteError(handle, error);
  return code;
}

void LinuxHidPlatform::NoteError(HidHandle handle, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(handle);
  // The handle may have been closed during the transfer; no new record is made for it.
  if (it != open_.end()) it->second.last_error = error;
}

std::string LinuxHidPlatform::LastErrorText(HidHandle handle) {
  // Kept per thread, so ask on the thread whose Open failed.
  if (handle == kInvalidHidHandle) return open_error;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(handle);
  if (it == open_.end() || it->second.last_error == 0) return {};
  return std::strerror(it->second.last_error);
}

NotifyHandle LinuxHidPlatform::RegisterNotifications(DeviceEventTarget* window) {
  if (window == nullptr) return nullptr;
  return DeviceMonitor::Start(window);
}

void LinuxHidPlatform::UnregisterNotifications(NotifyHandle handle) {
  // Stop gives up the monitor, so a handle may be passed in only once.
  if (handle != nullptr) static_cast<DeviceMonitor*>(handle)->Stop();
}

std::vector<std::u16string> LinuxHidPlatform::DeniedInterfaces(uint16_t vendor_id,
                                                               uint16_t product_id) {
  std::vector<std::u16string> paths;
  for (const std::string& node : DeniedHidrawNodes(vendor_id, product_id)) {
    paths.push_back(Utf8ToUtf16(node));
  }
  return paths;
}

// Both rights are asked for together, so a node that may be read but not written counts as denied.
std::vector<std::string> DeniedHidrawNodes(uint16_t vendor, uint16_t product) {
  std::vector<std::string> denied;
  for (const std::string& node : HidrawNodesWithId(vendor, product)) {
    // A node that went meanwhile is absence, not a lack of permission.
    if (::access(node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
      denied.push_back(node);
    }
  }
  return denied;
}

std::vector<std::string> HidrawNodesWithId(uint16_t vendor, uint16_t product) {
  std::vector<std::string> nodes;
  udev* u = udev_new();
  if (u == nullptr) return nodes;
  udev_enumerate* e = udev_enumerate_new(u);
  if (e != nullptr && udev_enumerate_add_match_subsystem(e, "hidraw") >= 0 &&
      udev_enumerate_scan_devices(e) >= 0) {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      udev_device* device = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
      if (device == nullptr) continue;
      // The HID device above the node knows the IDs: "bus:vendor:product".
      udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
      // The parent is borrowed from `device` and gets no unref of its own; its strings last only
      // as long as `device`.
      const char* id = hid != nullptr ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
      const char* node = udev_device_get_devnode(device);
      unsigned bus = 0, v = 0, p = 0;
      // All three hexadecimal fields must parse: "0003:00001234:00005678" gives v = 0x1234 and p =
      // 0x5678.
      if (id != nullptr && node != nullptr && std::sscanf(id, "%x:%x:%x", &bus, &v, &p) == 3 &&
          v == vendor && p == product) {
        nodes.emplace_back(node);
      }
      udev_device_unref(device);
    }
  }
  if (e != nullptr) udev_enumerate_unref(e);
  udev_unref(u);
  return nodes;
}

// Cuts only a final "/input" followed by nothing but digits; any other path comes back whole. In
// "usb-0000:00:14.0-2/input1" the slash is at 18, the number "1" starts at 18 + 6 = 24, and the
// first 18 characters stay.
std::string PortFromHidPhys(std::string_view phys) {
  const size_t slash = phys.rfind("/input");
  if (slash != std::string_view::npos) {
    const std::string_view number = phys.substr(slash + 6);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
      phys = phys.substr(0, slash);
    }
  }
  return std::string(phys);
}

std::string HidrawPort(const std::string& node) {
  struct stat st {};
  // The lookup below goes by device number, which only a device node has; stat follows links, so a
  // link to the node gives the same port.
  if (stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  udev* u = udev_new();
  if (u == nullptr) return "";
  std::string port;
  if (udev_device* device = udev_device_new_from_devnum(u, 'c', st.st_rdev)) {
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
    const char* phys = hid != nullptr ? udev_device_get_property_value(hid, "HID_PHYS") : nullptr;
    // Copied before the unref, which frees the text behind `phys`.
    if (phys != nullptr) port = PortFromHidPhys(phys);
    udev_device_unref(device);
  }
  udev_unref(u);
  return port;
}
