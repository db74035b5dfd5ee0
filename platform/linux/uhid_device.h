// A HID device of our own making, served through /dev/uhid: the kernel sees
// it as it would a USB device and gives it a hidraw node. Used by the tests
// that run on a real kernel and by anything that wants to present a
// simulated receiver to the system.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Report descriptors of the receiver. Application mode: input report ID 2
// with 64 bytes, output report ID 0x81 with 63 bytes. Boot mode: no report
// IDs, 64 bytes each way. Both on a vendor-defined usage page.
std::vector<uint8_t> ReceiverAppModeDescriptor();
std::vector<uint8_t> ReceiverBootModeDescriptor();

class UhidDevice {
 public:
  // Called on the device's own thread with each output report as the kernel
  // hands it over: the report-ID byte first, also for a device without
  // report IDs (0x00 there, which the USB stack would leave off the wire).
  using OutputHandler = std::function<void(const std::vector<uint8_t>& report)>;

  UhidDevice();
  ~UhidDevice();
  UhidDevice(const UhidDevice&) = delete;
  UhidDevice& operator=(const UhidDevice&) = delete;

  // True when /dev/uhid can be opened here.
  static bool Available();

  // Creates the device on the USB bus. False (see Error) when /dev/uhid
  // cannot be used or the kernel refuses the device. A created device is
  // destroyed first, so one object can leave the bus and come back with
  // other IDs. `phys` is the physical path the kernel reports for it
  // (HID_PHYS), the port a real device would be plugged into.
  bool Create(const std::string& name, uint16_t vendor, uint16_t product,
              const std::vector<uint8_t>& descriptor, const std::string& phys = "");
  // Removes the device from the bus, as unplugging it would. Idempotent.
  void Destroy();
  bool Created() const { return fd_ >= 0; }

  // The device's hidraw node once the kernel has made it, "" when it has
  // not appeared within `timeout`.
  std::string WaitHidraw(std::chrono::milliseconds timeout) const;

  // One input report as the device would send it: with its report ID first
  // when the descriptor declares IDs, the bare payload otherwise.
  bool SendInput(const uint8_t* data, size_t size);
  bool SendInput(const std::vector<uint8_t>& report) {
    return SendInput(report.data(), report.size());
  }

  // Output reports go to `handler` when one is set, to a queue otherwise.
  void SetOutputHandler(OutputHandler handler);
  // The oldest queued output report, waiting at most `timeout` for one.
  std::optional<std::vector<uint8_t>> WaitOutput(std::chrono::milliseconds timeout);
  // How many opens of the hidraw node the kernel has reported, net of closes.
  int OpenCount() const { return open_count_.load(); }

  const std::string& Error() const { return error_; }

 private:
  void Run();
  bool WriteEvent(const void* event, size_t size);
  void Fail(const std::string& what);

  int fd_ = -1;
  int stop_fd_ = -1;
  std::string uniq_;
  std::thread thread_;
  std::atomic<int> open_count_{0};
  std::string error_;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<uint8_t>> outputs_;
  OutputHandler handler_;
};
