/*
 * Turns the simulated-receiver options of a command line into a SimOptions, and that into the
 * configuration of a simulated receiver. A caller offers an argument to ParseSimOption, which
 * takes it, reports an error or says it is not its own; SimReceiverConfig then works from the
 * options gathered. Numbers go through ParseOptionNumber, which checks both text and range.
 */
#include "app/sim_options.h"

#include "res/messages.h"

#include <cerrno>
#include <cstdlib>

bool ParseOptionNumber(const std::string& text, uint32_t max, uint32_t* value) {
  // Without this test an empty text would pass as 0: strtoull converts nothing and leaves end on
  // the terminator.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The number must reach the end of the text: 12x stops at x and is refused. The minus is tested
  // apart because strtoull accepts it and wraps, so -18446744073709551615 would come out as 1.
  if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

OptionMatch ParseSimOption(const std::vector<std::string>& args, size_t& i, SimOptions* o,
                           std::string* error) {
  const std::string& a = args[i];
  if (a == "--sim") {
    o->sim = true;
    return OptionMatch::Taken;
  }
  if (a == "--sim-boot") {
    o->sim = o->sim_boot = true;
    return OptionMatch::Taken;
  }
  if (a == "--sim-never-back") {
    o->sim = o->sim_never_back = true;
    return OptionMatch::Taken;
  }
  if (a != "--sim-product" && a != "--sim-version" && a != "--sim-next-version") {
    return OptionMatch::NotMine;
  }
  if (i + 1 >= args.size()) {
    *error = TrFormat("%s needs a value", a.c_str());
    return OptionMatch::Error;
  }
  // i ends on the value, so the caller's own step moves past both; a still refers to the option's
  // name.
  const std::string& v = args[++i];
  // The product limit keeps the 16-bit cast below from losing bits: 0x10000 is refused, not turned
  // into 0.
  const uint32_t max = a == "--sim-product" ? 0xFFFF : 0x7FFFFFFF;
  uint32_t n = 0;
  if (!ParseOptionNumber(v, max, &n)) {
    *error = TrFormat("%s takes a number", a.c_str());
    return OptionMatch::Error;
  }
  o->sim = true;
  if (a == "--sim-product") {
    o->sim_product = static_cast<uint16_t>(n);
  } else if (a == "--sim-version") {
    o->sim_version = n;
  } else {
    o->sim_next_version = n;
  }
  return OptionMatch::Taken;
}

std::string SimOptionsHelp() {
  return Tr(R"(      --sim             use a simulated receiver instead of the real one (demo)
      --sim-boot        the simulated receiver starts in boot mode
      --sim-product CODE
                        its product code (0x600A or 0x6011; default 0x600A)
      --sim-version WORD
                        its firmware version word (default 0xD2, 2.10)
      --sim-next-version WORD
                        its version after an update (default 0xD7, 2.15)
      --sim-never-back  it leaves the bus at its restart after the write and
                        never comes back
)");
}

ReceiverConfig SimReceiverConfig(const SimOptions& options) {
  ReceiverConfig config;
  config.product_code = options.sim_product;
  config.app_version = options.sim_version;
  config.next_version = options.sim_next_version;
  config.start_mode = options.sim_boot ? ReceiverMode::Boot : ReceiverMode::Application;
  config.never_back = options.sim_never_back;
  // Re-enumeration and erasing take about as long as on a real receiver.
  config.reenumerate_delay_ms = 700;
  config.erase_time_ms = 400;
  config.usb_pacing = true;
  // Room for a 256 KiB image, the largest the benchmarks write.
  config.zone_size = 0x40000;
  // The simulation's logs are for tests; here they would only grow.
  config.keep_output_log = false;
  return config;
}
