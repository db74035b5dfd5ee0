/*
 * Creates a virtual HID device through /dev/uhid and plays its device side. Create registers the
 * device and starts a thread in Run, which reads the kernel's events: it counts opens, gives
 * output reports to the handler or queues them for WaitOutput, and refuses get and set requests.
 * SendInput carries reports the other way. The handler and the queue are shared under mutex_.
 * Destroy ends the thread before it closes the descriptors that thread polls.
 */
#include "platform/linux/uhid_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>

namespace {

constexpr uint16_t kBusUsb = 0x03;

// Numbers the devices of this process, so that two of them never share a uniq string.
std::atomic<unsigned> g_instances{0};

// The hidraw node (e.g. "hidraw2") whose HID device carries `uniq`, or "".
std::string HidrawWithUniq(const std::string& uniq) {
  DIR* dir = opendir("/sys/class/hidraw");
  if (dir == nullptr) return "";
  std::string found;
  const std::string wanted = "HID_UNIQ=" + uniq;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream uevent(std::string("/sys/class/hidraw/") + entry->d_name + "/device/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
      // The whole line has to match, so a string ending in "-1" does not find the device ending in
      // "-12".
      if (line == wanted) {
        found = entry->d_name;
        break;
      }
    }
    if (!found.empty()) break;
  }
  closedir(dir);
  return found;
}

}  // namespace

// Both directions are numbered: input is ID 2 plus 64 bytes, 65 in all, and output is ID 0x81 plus
// 63, 64 in all.
std::vector<uint8_t> ReceiverAppModeDescriptor() {
  return {
      0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
      0x09, 0x01,        // Usage (1)
      0xA1, 0x01,        // Collection (Application)
      0x15, 0x00,        //   Logical Minimum (0)
      0x26, 0xFF, 0x00,  //   Logical Maximum (255)
      0x75, 0x08,        //   Report Size (8)
      0x85, 0x02,        //   Report ID (2)
      0x95, 0x40,        //   Report Count (64)
      0x09, 0x01,        //   Usage (1)
      0x81, 0x02,        //   Input (Data, Variable, Absolute)
      0x85, 0x81,        //   Report ID (0x81)
      0x95, 0x3F,        //   Report Count (63)
      0x09, 0x01,        //   Usage (1)
      0x91, 0x02,        //   Output (Data, Variable, Absolute)
      0xC0,              // End Collection
  };
}

// Has no Report ID item, so input reports are 64 bytes of bare payload and InputReportsNumbered
// gives false; for the layout above it gives true.
std::vector<uint8_t> ReceiverBootModeDescriptor() {
  return {
      0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
      0x09, 0x01,        // Usage (1)
      0xA1, 0x01,        // Collection (Application)
      0x15, 0x00,        //   Logical Minimum (0)
      0x26, 0xFF, 0x00,  //   Logical Maximum (255)
      0x75, 0x08,        //   Report Size (8)
      0x95, 0x40,        //   Report Count (64)
      0x09, 0x01,        //   Usage (1)
      0x81, 0x02,        //   Input (Data, Variable, Absolute)
      0x95, 0x40,        //   Report Count (64)
      0x09, 0x01,        //   Usage (1)
      0x91, 0x02,        //   Output (Data, Variable, Absolute)
      0xC0,              // End Collection
  };
}

UhidDevice::UhidDevice() = default;

UhidDevice::~UhidDevice() { Destroy(); }

// Opening tests both that uhid is there and that this user may use it. No device appears until a
// create event is written.
bool UhidDevice::Available() {
  const int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Reads errno, so it has to run before Destroy, whose own calls may change it.
void UhidDevice::Fail(const std::string& what) {
  error_ = what + ": " + std::strerror(errno);
}

// uhid takes one whole event per write, so a short write is a failure and the rest is not sent on.
bool UhidDevice::WriteEvent(const void* event, size_t size) {
  for (;;) {
    const ssize_t n = write(fd_, event, size);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

bool UhidDevice::Create(const std::string& name, uint16_t vendor, uint16_t product,
                        const std::vector<uint8_t>& descriptor, const std::string& phys) {
  // An object can be used again: the earlier device goes first. The output handler is kept.
  Destroy();
  error_.clear();
  uhid_event ev{};
  if (descriptor.empty() || descriptor.size() > sizeof ev.u.create2.rd_data) {
    // No system call has failed here, so errno is set by hand for Fail to read.
    errno = EINVAL;
    Fail("report descriptor size");
    return false;
  }
  fd_ = open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    Fail("open /dev/uhid");
    return false;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    Fail("eventfd");
    Destroy();
    return false;
  }

  // A unique string lets us find our own hidraw node among the others.
  uniq_ = "vu-uhid-" + std::to_string(getpid()) + "-" + std::to_string(g_instances.fetch_add(1));
  ev.type = UHID_CREATE2;
  // The event starts zeroed and one byte less than the field is copied, so a long name is cut but
  // stays terminated.
  std::strncpy(reinterpret_cast<char*>(ev.u.create2.name), name.c_str(),
               sizeof ev.u.create2.name - 1);
  std::strncpy(reinterpret_cast<char*>(ev.u.create2.uniq), uniq_.c_str(),
               sizeof ev.u.create2.uniq - 1);
  std::strncpy(reinterpret_cast<char*>(ev.u.create2.phys), phys.c_str(),
               sizeof ev.u.create2.phys - 1);
  ev.u.create2.rd_size = static_cast<uint16_t>(descriptor.size());
  ev.u.create2.bus = kBusUsb;
  ev.u.create2.vendor = vendor;
  ev.u.create2.product = product;
  std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
  if (!WriteEvent(&ev, sizeof ev)) {
    Fail("UHID_CREATE2");
    Destroy();
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Each part is checked first, so this works after a Create that stopped halfway and when called
// twice. It must not be called from the output handler, which runs on the thread joined here.
void UhidDevice::Destroy() {
  if (fd_ >= 0) {
    // The kernel removes the device before the write returns.
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    WriteEvent(&ev, sizeof ev);
  }
  if (thread_.joinable()) {
    const uint64_t one = 1;
    ssize_t ignored = write(stop_fd_, &one, sizeof one);
    (void)ignored;
    // Run must have ended before the descriptors are closed, or it would poll numbers that may
    // already belong to other files.
    thread_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  if (fd_ >= 0) close(fd_);
  stop_fd_ = -1;
  fd_ = -1;
  open_count_.store(0);
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.clear();
}

// Looks at least once, even with a zero time-out, then every 10 ms.
std::string UhidDevice::WaitHidraw(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (fd_ >= 0) {
      const std::string name = HidrawWithUniq(uniq_);
      if (!name.empty()) {
        const std::string node = "/dev/" + name;
        // The sysfs entry can show up before the node in /dev does, so both are waited for.
        if (access(node.c_str(), F_OK) == 0) return node;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The bytes go out as given: for a numbered layout the caller puts the report ID first.
bool UhidDevice::SendInput(const uint8_t* data, size_t size) {
  uhid_event ev{};
  if (fd_ < 0 || size > sizeof ev.u.input2.data) return false;
  ev.type = UHID_INPUT2;
  ev.u.input2.size = static_cast<uint16_t>(size);
  std::memcpy(ev.u.input2.data, data, size);
  // Only the used part of the event needs to go over.
  return WriteEvent(&ev, offsetof(uhid_event, u.input2.data) + size);
}

// Reports already queued stay there for WaitOutput; an empty handler turns queueing back on.
void UhidDevice::SetOutputHandler(OutputHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

// Gives the oldest report first. While a handler is set nothing new is queued, so an empty queue
// runs out the time-out.
std::optional<std::vector<uint8_t>> UhidDevice::WaitOutput(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [this] { return !outputs_.empty(); })) return std::nullopt;
  std::vector<uint8_t> report = std::move(outputs_.front());
  outputs_.pop_front();
  return report;
}

void UhidDevice::Run() {
  uhid_event ev{};
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = read(fd_, &ev, sizeof ev);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n < static_cast<ssize_t>(sizeof ev.type)) continue;

    switch (ev.type) {
      case UHID_OPEN:
        open_count_.fetch_add(1);
        break;
      case UHID_CLOSE:
        open_count_.fetch_sub(1);
        break;
      case UHID_OUTPUT: {
        // The size is held to the array's length before it is used as the end of the copy.
        std::vector<uint8_t> report(ev.u.output.data,
                                    ev.u.output.data + std::min<size_t>(ev.u.output.size,
                                                                        sizeof ev.u.output.data));
        OutputHandler handler;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          handler = handler_;
          if (!handler) {
            outputs_.push_back(std::move(report));
            arrived_.notify_all();
          }
        }
        // Called on a copy and without the lock, so the handler may itself call SetOutputHandler.
        // The report was moved away only if there was no handler.
        if (handler) handler(report);
        break;
      }
      case UHID_GET_REPORT: {
        // The receiver has no feature reports: refuse at once rather than
        // let the kernel wait for an answer.
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        // The id ties the reply to the request the kernel is waiting on.
        reply.u.get_report_reply.id = ev.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        WriteEvent(&reply, sizeof reply);
        break;
      }
      case UHID_SET_REPORT: {
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = ev.u.set_report.id;
        reply.u.set_report_reply.err = EIO;
        WriteEvent(&reply, sizeof reply);
        break;
      }
      default:
        break;
    }
  }
}
