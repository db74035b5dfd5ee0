// The tests' byte patterns: one fixed pseudo-random pattern for images,
// blocks and reports (never all 0xFF, so an erase or a wrong block shows),
// and a ramp whose every byte tells where it sits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/sim/receiver_model.h"

// `size` bytes of the pattern; each seed gives other bytes from the first on.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1) {
  // Spread apart: PatternBytes's first bytes hardly differ for seeds 1, 2, 3.
  return PatternBytes(size, seed * 2654435761u + 1);
}

// n bytes counting up from `start`.
inline std::vector<uint8_t> Ramp(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}
