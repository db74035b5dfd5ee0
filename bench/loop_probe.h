// A probe of a dialog's event loop, for the event-loop stall figure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/toolkit.h"

// Posts a probe to the user-interface loop once a frame and notes how long
// each one waited before the loop ran it: the time the user-interface thread
// spent away from its loop.
class LoopProbe {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kProbeInterval{1};

  explicit LoopProbe(DialogWindow& window) : window_(window) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopProbe() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> Samples() const { return samples_; }

 private:
  struct Ping {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    Clock::time_point posted;
    Clock::time_point run;
  };

  void Run() {
    while (!stop_.load()) {
      auto ping = std::make_shared<Ping>();
      ping->posted = Clock::now();
      window_.Post([ping] {
        std::lock_guard<std::mutex> lock(ping->mutex);
        ping->run = Clock::now();
        ping->done = true;
        ping->ran.notify_all();
      });
      std::unique_lock<std::mutex> lock(ping->mutex);
      // A loop that has ended never runs it; stop_ ends the wait then.
      while (!ping->done && !stop_.load()) ping->ran.wait_for(lock, std::chrono::milliseconds(50));
      if (!ping->done) break;
      samples_.push_back(std::chrono::duration<double, std::milli>(ping->run - ping->posted).count());
      lock.unlock();
      std::this_thread::sleep_until(ping->posted + kProbeInterval);
    }
  }

  DialogWindow& window_;
  std::atomic<bool> stop_{false};
  std::vector<double> samples_;
  std::thread thread_;
};
