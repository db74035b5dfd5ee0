// A simulated bus with one receiver, a CHid on it and a trace capture: the
// setting of most connection and protocol tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/elapsed.h"
#include "common/pattern.h"
#include "diag/trace.h"
#include "hid/hid.h"
#include "platform/sim/sim_hid_bus.h"
#include "protocol/command.h"

class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest() : scope_(&trace_) {}

  // Plugs in a receiver, finds it and opens the channels with a short read
  // time-out so that silent-receiver cases run quickly.
  ReceiverModel& Open(ReceiverConfig config = {}, uint32_t read_timeout_ms = 15) {
    ReceiverModel& model = bus_.AddReceiver(config);
    EXPECT_EQ(hid_.Connect(), 1);
    EXPECT_EQ(hid_.OpenChannels(), 1);
    hid_.SetReadTimeout(read_timeout_ms);
    trace_.Clear();
    model.ClearOutputLog();
    return model;
  }

  ReceiverModel& OpenBoot(ReceiverConfig config = {}) {
    config.start_mode = ReceiverMode::Boot;
    return Open(config);
  }

  size_t TraceCount(const std::string& line) const { return trace_.Count(line); }

  CaptureTraceSink trace_;
  ScopedTraceSink scope_;
  SimHidBus bus_;
  CHid hid_{bus_};
};

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// `bytes` filled with zeros up to `size`.
inline std::vector<uint8_t> Padded(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

