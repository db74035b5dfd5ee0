// Helpers for the simulated receiver's and bus's tests: a host that records
// what a model does, raw command reports built by hand (so these tests do not
// lean on the protocol builders), and reply parsing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/elapsed.h"
#include "common/pattern.h"
#include "common/recording_window.h"
#include "platform/hid_platform.h"
#include "platform/sim/receiver_model.h"
#include "protocol/command.h"

// Records the model's side of the wire, in order.
class RecordingHost : public ReceiverHost {
 public:
  void DeliverInput(const uint8_t* report, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_.emplace_back(report, report + n);
    timeline_.emplace_back("input");
    changed_.notify_all();
  }
  void LeaveBus() override { Event("leave"); }
  void JoinBus(ReceiverMode mode) override {
    Event(mode == ReceiverMode::Application ? "join app" : "join boot");
  }

  std::vector<std::vector<uint8_t>> Inputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
  }
  // Leaves and joins.
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Inputs, leaves and joins in the order they happened.
  std::vector<std::string> Timeline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeline_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_.clear();
    events_.clear();
    timeline_.clear();
  }
  // Waits until at least n inputs (events) arrived; false after timeout_ms.
  bool WaitForInputs(size_t n, uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return inputs_.size() >= n; });
  }
  bool WaitForEvents(size_t n, uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return events_.size() >= n; });
  }

 private:
  void Event(const char* what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(what);
    timeline_.emplace_back(what);
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> inputs_;
  std::vector<std::string> events_;
  std::vector<std::string> timeline_;
};

// A 64-byte application-mode output report: 0x81, then payload bytes 0..62.
inline std::vector<uint8_t> AppReport(uint16_t code, uint32_t len = 0, uint32_t size = 0) {
  std::vector<uint8_t> r(64, 0);
  r[0] = 0x81;
  r[1] = kAppCommandType;
  StoreLe16(&r[2], code);
  StoreLe32(&r[6], len);
  StoreLe32(&r[10], size);
  return r;
}

// A 65-byte boot-mode output report: 0x00, then the 64-byte payload. With
// crc set, the high half of len carries the CRC-16 of the data.
inline std::vector<uint8_t> BootReport(uint16_t code, uint32_t address = 0, uint32_t size = 0,
                                       const std::vector<uint8_t>& data = {}, bool crc = false,
                                       uint32_t len = UINT32_MAX) {
  std::vector<uint8_t> r(65, 0);
  r[1] = kBootCommandType;
  StoreLe16(&r[2], code);
  if (len == UINT32_MAX) len = static_cast<uint32_t>(data.size());
  if (crc) {
    len |= static_cast<uint32_t>(Crc16(data.data(), static_cast<int>(data.size()))) << 16;
  }
  StoreLe32(&r[6], len);
  StoreLe32(&r[10], size);
  StoreLe32(&r[14], address);
  for (size_t i = 0; i < data.size() && i < 46; ++i) r[18 + i] = data[i];
  return r;
}

inline std::vector<uint8_t> EraseReport(uint32_t address, uint32_t size) {
  return BootReport(4, address, size, {}, true);
}
inline std::vector<uint8_t> WriteFlashReport(uint32_t address, const std::vector<uint8_t>& block,
                                        uint32_t image_size = 0) {
  return BootReport(3, address, image_size, block, true);
}
inline std::vector<uint8_t> CheckCrcReport(uint32_t offset, uint32_t length, uint32_t checksum,
                                           uint32_t checksum_len) {
  std::vector<uint8_t> d(20, 0);
  StoreLe32(&d[0], offset);
  StoreLe32(&d[4], length);
  StoreLe32(&d[12], checksum);
  StoreLe32(&d[16], checksum_len);
  return BootReport(195, 0, 20, d);
}

// A reply as it lands in the reply buffer: boot-mode input reports lose
// their 0x00 report-ID byte, application-mode ones keep theirs.
struct Reply {
  uint8_t lead = 0;
  uint8_t type = 0;
  uint16_t cmd = 0;
  uint16_t cmd_params = 0;
  std::vector<uint8_t> data;  // 46 bytes from offset 18

  static Reply From(const std::vector<uint8_t>& input, ReceiverMode mode) {
    const uint8_t* b = input.data() + (mode == ReceiverMode::Boot ? 1 : 0);
    Reply r;
    r.lead = b[0];
    r.type = b[1];
    r.cmd = LoadLe16(b + 2);
    r.cmd_params = LoadLe16(b + 4);
    r.data.assign(b + 18, b + 18 + 46);
    return r;
  }
  uint16_t Data16(size_t at) const { return LoadLe16(&data[at]); }
  uint32_t Data32(size_t at) const { return LoadLe32(&data[at]); }
};

