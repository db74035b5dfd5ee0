/*
 * Supplies the defaults a back end inherits from Toolkit: resource look-ups, file access, and
 * threads and timers built on the standard library. A timer spends one thread per Start, which
 * sleeps on a condition variable until its deadline or a Cancel; one mutex guards both the flag
 * and the call.
 */
#include "platform/toolkit.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/system_files.h"
#include "res/resources.h"

std::u16string Toolkit::LoadString(uint32_t id) {
  // A missing string and an empty one look the same to the caller.
  const std::u16string* text = FindStringResource(id);
  return text != nullptr ? *text : std::u16string();
}

const IconImage* Toolkit::LoadIcon(uint32_t id) { return FindIconResource(id); }

namespace {

class StdThread : public ThreadHandle {
 public:
  explicit StdThread(std::function<void()> entry) : thread_(std::move(entry)) {}
  ~StdThread() override { Join(); }
  void Join() override {
    // Makes a second Join, such as the destructor's after an explicit one, a no-op; joining twice
    // would throw.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class StdTimer : public OneShotTimer {
 public:
  ~StdTimer() override { Cancel(); }
  void Start(uint32_t delay_ms, std::function<void()> call) override {
    // The old thread must be joined before the flag is cleared below, or it could miss its
    // cancellation.
    Cancel();
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = false;
    // Fixed before the thread starts, so a slow start does not lengthen the delay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    try {
      thread_ = std::thread([this, deadline, call = std::move(call)] {
        std::unique_lock<std::mutex> held(mutex_);
        // Run under the lock: once Cancel has it, the call is over or will
        // never run.
        if (!cv_.wait_until(held, deadline, [this] { return cancelled_; })) call();
      });
    } catch (const std::system_error&) {
      // No thread: the wait never ends, as without a timer.
    }
  }
  void Cancel() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    // Joined with the mutex released, since the waiting thread must retake it to leave its wait.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ThreadHandle> Toolkit::CreateThread(std::function<void()> entry) {
  try {
    return std::make_unique<StdThread>(std::move(entry));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

std::unique_ptr<OneShotTimer> Toolkit::CreateTimer() { return std::make_unique<StdTimer>(); }

std::u16string Toolkit::CurrentDirectory() { return SystemCurrentDirectory(); }

std::unique_ptr<ReadableFile> Toolkit::OpenForReading(const std::u16string& path) {
  return OpenRegularFile(path).file;
}
