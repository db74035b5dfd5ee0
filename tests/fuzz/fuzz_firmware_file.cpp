// Whole firmware files as the update sees them: parsed from their bytes,
// the rules that need no receiver, and the update's own rules with the zone
// start a receiver might report, then the region's sum and CRC over the
// bytes those rules let through.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <algorithm>
#include <span>

#include "firmware/firmware_image.h"
#include "protocol/command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const FirmwareImage image = FirmwareImage::Parse(bytes);
  const FileVerdict verdict = image.Verdict();
  // A file the rules accept holds a whole header and a supported type.
  if (verdict == FileVerdict::Ok && (!image.HasHeader() || size < kFirmwareHeaderSize)) {
    __builtin_trap();
  }
  if (!image.HasHeader()) return 0;
  const FirmwareHeader& header = image.Header();
  // The reserved word stands in for the zone start a receiver reports.
  for (uint32_t zone : {header.reserved0, uint32_t{0x4000}, uint32_t{0}}) {
    const std::span<const uint8_t> region = image.Region(zone);
    if (image.Check(zone) != FileVerdict::Ok) {
      if (!region.empty()) __builtin_trap();
      continue;
    }
    // The rules promise the region lies in the file, ends at image_end, is
    // at least the CRC range long and at most what the update holds.
    const uint64_t start = uint64_t{kFirmwareHeaderSize} + zone;
    if (start + region.size() > size || region.size() != header.image_end - zone ||
        region.size() < kCrcRangeBytes || region.size() > kMaxImageBytes ||
        region.data() == nullptr) {
      __builtin_trap();
    }
    if (!std::equal(region.begin(), region.end(), data + start)) __builtin_trap();
    SumImage(region.data(), static_cast<uint32_t>(region.size()));
    Crc16(region.data(), static_cast<int>(kCrcRangeBytes));
  }
  return 0;
}
