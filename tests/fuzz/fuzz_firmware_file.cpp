// Whole firmware files as the update sees them: the command line's checks
// and its info (through the same opening as the update), and the update's
// own rules with the zone start a receiver might report, then the region's
// sum and CRC over the bytes those rules let through.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/cli.h"
#include "firmware/firmware_file.h"
#include "protocol/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/vu-fuzz-" + std::to_string(::getpid()) + ".dat";
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  CliEnvironment env;
  env.out = sink;
  env.err = sink;
  RunInfo(path, env);

  if (size < kFirmwareHeaderSize) return 0;
  uint8_t bytes[kFirmwareHeaderSize];
  std::copy(data, data + kFirmwareHeaderSize, bytes);
  const FirmwareHeader header = FirmwareHeader::Load(bytes);
  // The reserved word stands in for the zone start a receiver reports.
  for (std::optional<uint32_t> zone : {std::optional<uint32_t>(), std::optional(header.reserved0),
                                       std::optional<uint32_t>(0x4000)}) {
    if (CheckImageBounds(header, size, zone) != ImageCheck::Ok || !zone) continue;
    const uint64_t start = uint64_t{kFirmwareHeaderSize} + *zone;
    const uint32_t length = header.image_end - *zone;
    // The rules promise the region lies in the file, is at least the CRC
    // range long and at most what the update holds.
    if (start + length > size || length < kCrcRangeBytes || length > kMaxImageBytes) {
      __builtin_trap();
    }
    const std::vector<uint8_t> region(data + start, data + start + length);
    SumImage(region.data(), length);
    Crc16(region.data(), static_cast<int>(kCrcRangeBytes));
  }
  return 0;
}
