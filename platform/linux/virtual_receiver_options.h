// The command line of vantrel-virtual-receiver, the simulated receiver put
// on the machine's USB bus through /dev/uhid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/receiver_model.h"

struct VirtualReceiverOptions {
  ReceiverConfig config;
  // The receiver leaves the bus for good on receiving this write command
  // (from 1); 0: never.
  uint32_t disappear_at_write = 0;
  std::string dump_zone;    // file that gets the application zone at exit
  std::string record;       // file that gets every command received, at exit
  std::string ready_file;   // file that gets the hidraw node once on the bus
  std::string phys;         // physical path the kernel reports; "": one of its own
  // End once the receiver is back in application mode after a reset and
  // the program that looked at it there has let go of it.
  bool exit_after_reset = false;
  // Plays this recording as the device instead of simulating a receiver,
  // and writes the verdict to `verdict` ("" for none).
  std::string play;
  std::string verdict;
  bool help = false;
};

// The options of `args` (without the program name), or nullopt with a
// one-line reason in *error.
std::optional<VirtualReceiverOptions> ParseVirtualReceiverOptions(
    const std::vector<std::string>& args, std::string* error);

// The record --record writes: one line per output report the receiver was
// handed, in order: "app" or "boot" (by the type byte, else "type N"), the
// command code, address and length of its header, in decimal; a report too
// short for a header is "short N".
std::string CommandRecord(const std::vector<std::vector<uint8_t>>& reports);

// Exit status of a --play whose host sent what the recording does not hold.
inline constexpr int kExitPlayDiffers = 3;

// The text of --help.
std::string VirtualReceiverUsage();
