// A window that records the device-change events posted to it, in order, as
// a dialog's window would receive them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/hid_platform.h"

class RecordingWindow : public DeviceEventTarget {
 public:
  void PostDeviceChange(uint32_t event, uintptr_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Every event not taken yet.
  std::vector<uint32_t> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  // True once at least n events have been posted.
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // True once `event` has been posted; takes it and everything before it.
  bool Take(uint32_t event, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); };
    if (!changed_.wait_for(lock, timeout, found)) return false;
    events_.erase(events_.begin(), std::find(events_.begin(), events_.end(), event) + 1);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<uint32_t> events_;
};
