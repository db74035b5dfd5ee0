/*
 * Turns command-line arguments into a VirtualReceiverOptions, and the reports a receiver was sent
 * into text. The parser walks the arguments once: plain flags are set on the spot, while options
 * with a value go through a table of setters that check the value and store it. Checks that span
 * several options run after the walk, so argument order does not matter to them. The first failure
 * ends the parse with a reason in *error, and the options gathered so far are dropped.
 */
#include "platform/linux/virtual_receiver_options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "wire/receiver_wire.h"

namespace {

// The zone is held in memory: a receiver's flash is far smaller, and a typo
// must not ask for gigabytes.
constexpr uint64_t kMaxZoneSize = 16u << 20;
// Ten minutes in milliseconds.
constexpr uint64_t kMaxEraseMs = 600000;

// A whole decimal or 0x-prefixed number no greater than `max`.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  // strtoull accepts a sign and negates modulo 2^64, so "-18446744073709551615" would come out as
  // 1 and pass the range check.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a leftover error would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The whole text must be used up: "12x" stops at the x and is refused. *value is written only on
  // success.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

// `error` must not be null: each failure path writes to it. It is left untouched on success.
std::optional<VirtualReceiverOptions> ParseVirtualReceiverOptions(
    const std::vector<std::string>& args, std::string* error) {
  VirtualReceiverOptions options;
  ReceiverConfig& config = options.config;

  // Wraps a store function into a setter that parses and range-checks first. `store` runs only for
  // values up to `max`, so the narrowing casts below lose nothing: --product 0x10000 is refused
  // instead of being stored as 0.
  const auto number = [](uint64_t max, auto store) {
    return [max, store](const std::string& text) {
      uint64_t v = 0;
      if (!ParseNumber(text, max, &v)) return false;
      store(v);
      return true;
    };
  };
  using Setter = std::function<bool(const std::string&)>;
  // Keyed by the option name without "=value"; a setter returns false for a bad value. The setters
  // hold references to the local `options` and `config`, so the table must not outlive this call.
  const std::map<std::string, Setter> valued = {
      {"--mode",
       [&](const std::string& v) {
         if (v == "app") {
           config.start_mode = ReceiverMode::Application;
         } else if (v == "boot") {
           config.start_mode = ReceiverMode::Boot;
         } else {
           // The match is exact, so "App" is refused as well.
           return false;
         }
         return true;
       }},
      {"--product",
       number(0xFFFF, [&](uint64_t v) { config.product_code = static_cast<uint16_t>(v); })},
      {"--version",
       number(0xFFFFFFFF, [&](uint64_t v) { config.app_version = static_cast<uint32_t>(v); })},
      {"--next-version",
       number(0xFFFFFFFF, [&](uint64_t v) { config.next_version = static_cast<uint32_t>(v); })},
      {"--zone-addr",
       number(0xFFFFFFFF, [&](uint64_t v) { config.app_zone_addr = static_cast<uint32_t>(v); })},
      {"--zone-size",
       number(kMaxZoneSize, [&](uint64_t v) { config.zone_size = static_cast<uint32_t>(v); })},
      {"--erase-ms",
       number(kMaxEraseMs, [&](uint64_t v) { config.erase_time_ms = static_cast<uint32_t>(v); })},
      {"--controller-input",
       number(60000, [&](uint64_t v) {
         config.unrelated_input_interval_ms = static_cast<uint32_t>(v);
       })},
      {"--disappear-at-write",
       number(0xFFFFFFFF,
              [&](uint64_t v) { options.disappear_at_write = static_cast<uint32_t>(v); })},
      {"--dump-zone",
       [&](const std::string& v) {
         options.dump_zone = v;
         // An empty name is refused because an empty string in the options means "not given",
         // which the checks after the loop rely on.
         return !v.empty();
       }},
      {"--record",
       [&](const std::string& v) {
         options.record = v;
         return !v.empty();
       }},
      {"--ready-file",
       [&](const std::string& v) {
         options.ready_file = v;
         return !v.empty();
       }},
      {"--play",
       [&](const std::string& v) {
         options.play = v;
         return !v.empty();
       }},
      {"--verdict",
       [&](const std::string& v) {
         options.verdict = v;
         return !v.empty();
       }},
      {"--phys",
       [&](const std::string& v) {
         options.phys = v;
         // The kernel keeps 64 bytes of it, the last one a zero.
         return !v.empty() && v.size() < 64;
       }},
  };

  // Walked by index because an option may also consume the argument after it. When an option is
  // repeated, the last value wins.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Does not stop the walk: a bad argument after --help still fails the parse.
      options.help = true;
      continue;
    }
    // Flags match as a whole word: "--exit-after-reset=1" passes by here, is not in the table
    // either, and ends as an unknown option.
    if (arg == "--exit-after-reset") {
      options.exit_after_reset = true;
      continue;
    }
    if (arg == "--never-back") {
      config.never_back = true;
      continue;
    }
    // --name value, or --name=value.
    std::string name = arg;
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so the value may hold more of them: "--phys=a=b" gives the name
    // "--phys" and the value "a=b". An argument without the leading "--" stays whole.
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      // Kept apart from `value` so that "--record=" counts as an empty value and is refused,
      // instead of taking the next argument.
      has_value = true;
    }
    const auto it = valued.find(name);
    if (it == valued.end()) {
      *error = "unknown option: " + arg;
      return std::nullopt;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return std::nullopt;
      }
      // Takes the next argument whatever it looks like, and moves `i` so that the loop does not
      // read it as an option.
      value = args[++i];
    }
    if (!it->second(value)) {
      *error = "bad value for " + name + ": '" + value + "'";
      return std::nullopt;
    }
  }
  // A field still at its default counts as not given, so --disappear-at-write 0 is accepted
  // together with --play.
  if (!options.play.empty() &&
      (options.disappear_at_write != 0 || !options.dump_zone.empty() || !options.record.empty() ||
       options.exit_after_reset || config.never_back)) {
    *error = "--play plays the recorded receiver: --disappear-at-write, --dump-zone, --record, "
             "--exit-after-reset and --never-back are for the simulated one";
    return std::nullopt;
  }
  if (!options.verdict.empty() && options.play.empty()) {
    *error = "--verdict needs --play";
    return std::nullopt;
  }
  // ParseNumber has only an upper bound, so a zero size gets this far.
  if (config.zone_size == 0) {
    *error = "bad value for --zone-size: the zone cannot be empty";
    return std::nullopt;
  }
  return options;
}

// Each report yields exactly one line, so line N belongs to report N. An app command with code 3,
// address 0x4000 and length 64 becomes "app 3 16384 64"; no reports give an empty string.
std::string CommandRecord(const std::vector<std::vector<uint8_t>>& reports) {
  std::string out;
  for (const std::vector<uint8_t>& report : reports) {
    // Report-ID byte, then the payload: type byte and header.
    constexpr size_t kHeaderAt = 1 + kCommandHeaderOffset;
    // Must come before report[1] and the header are read, since both lie inside the length checked
    // here. A 5-byte report becomes "short 5".
    if (report.size() < kHeaderAt + 16) {
      out += "short " + std::to_string(report.size()) + "\n";
      continue;
    }
    const uint8_t type = report[1];
    // An unknown type adds a word to the line: type 7 starts it with "type 7", so the code is then
    // the third field, not the second.
    out += type == kAppCommandType    ? std::string("app")
           : type == kBootCommandType ? std::string("boot")
                                      : "type " + std::to_string(type);
    const CommandHeader header = CommandHeader::Load(report.data() + kHeaderAt);
    out += " " + std::to_string(header.cmd) + " " + std::to_string(header.address) + " " +
           std::to_string(header.len) + "\n";
  }
  return out;
}

// The defaults in parentheses, the limits and the exit statuses are typed by hand. Change them
// together with ReceiverConfig, the table above and kExitPlayDiffers.
std::string VirtualReceiverUsage() {
  return
      "Usage: vantrel-virtual-receiver [options]\n"
      "\n"
      "Puts a simulated receiver on this machine's USB bus through /dev/uhid (needs\n"
      "root, or write access to /dev/uhid): the kernel gives it a hidraw node, and\n"
      "the updater finds it like a real one. It restarts into its boot loader and\n"
      "back as a real receiver does, leaving the bus and coming back with the\n"
      "other product ID. Runs until SIGINT or SIGTERM; SIGUSR1 unplugs it and\n"
      "plugs it in again (in its boot loader once its zone was erased).\n"
      "\n"
      "Options (numbers in decimal or with 0x):\n"
      "  --mode app|boot           mode at power-up (app)\n"
      "  --product CODE            product code it reports: 0x600A or 0x6011;\n"
      "                            others make an unsupported receiver (0x600A)\n"
      "  --version WORD            firmware version word in application mode (0xD2)\n"
      "  --next-version WORD       version after a verified update (unchanged)\n"
      "  --zone-addr ADDR          application zone address it reports (0x4000)\n"
      "  --zone-size BYTES         application zone size (0x10000)\n"
      "  --erase-ms MS             how long an erase takes (0)\n"
      "  --controller-input MS     in application mode, a controller's input report\n"
      "                            (report ID 0x01) every MS ms, as when in use (0)\n"
      "  --disappear-at-write N    leave the bus for good on the N-th block write\n"
      "  --never-back              answer the restart after the write, leave the bus\n"
      "                            and never come back, as a receiver whose new\n"
      "                            firmware never starts its USB (until SIGUSR1)\n"
      "  --dump-zone FILE          write the application zone to FILE at exit\n"
      "  --record FILE             write every command it was sent to FILE at exit,\n"
      "                            one line each: app|boot CODE ADDRESS LENGTH\n"
      "  --ready-file FILE         write the hidraw node to FILE once on the bus\n"
      "  --phys PATH               the physical path (HID_PHYS) the kernel reports\n"
      "                            in both modes, like a USB port (one of its own)\n"
      "  --exit-after-reset        exit once it is back in application mode after\n"
      "                            a reset and the program that then talked to it\n"
      "                            has closed it (after 10 s when none does)\n"
      "  --play RECORDING          play a recording (--record of the updater) as the\n"
      "                            device: made with the recorded IDs, it answers each\n"
      "                            output report as recorded, leaves the bus and comes\n"
      "                            back where the recording does, and ends at the first\n"
      "                            report that differs from the recorded one, or once\n"
      "                            the recording is played out and the host let go;\n"
      "                            the options of the simulated receiver do not apply\n"
      "  --verdict FILE            with --play: write the verdict to FILE at the end,\n"
      "                            \"as recorded\" or \"differs\" on its first line, then\n"
      "                            the message (event, step, expected and sent bytes)\n"
      "  --help                    this text\n"
      "\n"
      "Exit status: 0 on a clean end (with --play: as recorded), 1 when the device\n"
      "cannot be made, the zone cannot be written or the recording cannot be read,\n"
      "2 on a bad command line, 3 when the host sent what the recording does not\n"
      "hold (--play).\n";
}
