// The receivers present on a back end, for the front ends that show or
// choose among them: each receiver interface with its node and port, and
// what the receiver answers when asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hid_platform.h"
#include "platform/port_filter.h"

struct ReceiverEntry {
  std::u16string path;   // interface path
  std::string node;      // the same as the user reads it (/dev/hidraw3 on Linux)
  std::string port;      // "" when the back end cannot tell it
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  bool boot_mode() const;
};

// Every receiver interface that can be opened, in enumeration order (the
// update takes the first).
std::vector<ReceiverEntry> FindReceivers(HidPlatform& platform, const PortOfPath& port_of);

struct ReceiverAnswer {
  enum class Status { Answered, CannotOpen, NoAnswer };
  Status status = Status::NoAnswer;
  uint16_t product_code = 0;
  uint32_t firmware_version = 0;  // application mode only
};

// Asks the receiver its product code (and in application mode its
// version), in the mode its product ID gives: a receiver never sees the
// other mode's query.
ReceiverAnswer AskReceiver(HidPlatform& platform, const ReceiverEntry& receiver);
