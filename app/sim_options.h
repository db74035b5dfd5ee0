// The simulated-receiver options that the command line and the desktop
// program share (demos and tests; never the default), their parsing and
// the receiver they describe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/receiver_model.h"

struct SimOptions {
  bool sim = false;                 // a simulated receiver instead of the real bus
  bool sim_boot = false;            // it starts in boot mode
  uint16_t sim_product = 0x600A;
  uint32_t sim_version = 0x000000D2;
  uint32_t sim_next_version = 0x000000D7;
  bool sim_never_back = false;      // it does not come back after its restart
};

enum class OptionMatch { NotMine, Taken, Error };

// Takes args[i] (and its value, advancing i) when it is one of the
// simulated-receiver options; Error sets `error`.
OptionMatch ParseSimOption(const std::vector<std::string>& args, size_t& i, SimOptions* options,
                           std::string* error);

// The options' lines of a --help text.
std::string SimOptionsHelp();

// A number as the options take it: decimal, 0x hexadecimal or 0 octal, at
// most `max`.
bool ParseOptionNumber(const std::string& text, uint32_t max, uint32_t* value);

// The receiver the options describe, with re-enumeration and erase times
// close to a real receiver's.
ReceiverConfig SimReceiverConfig(const SimOptions& options);
