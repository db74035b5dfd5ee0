#include "platform/linux/hidraw_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/hid_platform.h"

namespace {
using Clock = std::chrono::steady_clock;

// The largest report the kernel hands a reader, plus the byte we may add.
constexpr size_t kMaxReport = 16384;

uint32_t WaitOut(Clock::time_point deadline) {
  std::this_thread::sleep_until(deadline);
  return kReadTimeout;
}
}  // namespace

bool WriteHidrawReport(int fd, const uint8_t* report, uint32_t count, int* error) {
  int ignored = 0;
  int& err = error != nullptr ? *error : ignored;
  err = 0;
  if (fd < 0 || count == 0) return false;
  for (;;) {
    const ssize_t n = write(fd, report, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    return n == static_cast<ssize_t>(count);
  }
}

uint32_t ReadHidrawReport(int fd, bool numbered, uint8_t* report, uint32_t capacity,
                          uint32_t timeout_ms, int* error) {
  int ignored = 0;
  int& err = error != nullptr ? *error : ignored;
  err = 0;
  if (fd < 0) return kReadWaitFailed;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  static thread_local uint8_t scratch[kMaxReport + 1];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kReadTimeout;
    // A time-out of up to 2^32 - 1 ms is more than poll() takes at once.
    const int slice = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, slice);
    if (ready < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return kReadWaitFailed;
    }
    if (ready == 0) continue;  // the loop head decides whether time is up
    if ((p.revents & POLLNVAL) != 0) return kReadWaitFailed;
    if ((p.revents & POLLIN) == 0) {  // hang-up or error only
      err = ENODEV;
      return WaitOut(deadline);
    }

    // Reports queued before a removal are still read; only an empty queue on
    // a departed device fails.
    uint8_t* into = numbered ? scratch : scratch + 1;
    const ssize_t n = read(fd, into, kMaxReport);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err = errno;
      if (errno == ENODEV || errno == EIO || errno == ENXIO) return WaitOut(deadline);
      return kReadWaitFailed;
    }
    if (n == 0) {  // end of file: the device is gone
      err = ENODEV;
      return WaitOut(deadline);
    }
    scratch[0] = numbered ? scratch[0] : 0x00;
    size_t total = static_cast<size_t>(n) + (numbered ? 0 : 1);
    if (total > capacity) total = capacity;  // a longer report is cut, as a short buffer would
    std::memcpy(report, scratch, total);
    if (total < capacity) std::memset(report + total, 0, capacity - total);
    return kReadOk;
  }
}
