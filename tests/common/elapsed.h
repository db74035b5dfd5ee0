// Milliseconds spent in a call, for tests that bound a wait (never as an
// assertion of speed).
#pragma once

#include <chrono>

template <typename F>
long long ElapsedMs(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}
