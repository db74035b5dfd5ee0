// A firmware file parsed once from its bytes: the header, the image bytes
// after it (never more than an update can hold), and every rule that needs
// no receiver. Reading a file is a separate step that hands bytes to the
// parser, so tests and fuzzing feed the parser directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware/firmware_file.h"
#include "firmware/firmware_version.h"

class ReadableFile;

// The most bytes of a file the parser needs: the header and the largest
// image_end the rules accept. Readers stop there.
inline constexpr uint64_t kMaxFirmwareFileBytes = uint64_t{kFirmwareHeaderSize} + kMaxImageBytes;

class FirmwareImage {
 public:
  // Parses `bytes`, the file's first bytes (at most kMaxFirmwareFileBytes
  // are kept); `file_size` is the whole file's size, which may be larger.
  // Without a whole header the image has no header (Header() then holds
  // the bytes there were, zeros after them) and its verdict says so.
  static FirmwareImage Parse(std::span<const uint8_t> bytes, uint64_t file_size);
  static FirmwareImage Parse(std::span<const uint8_t> bytes) { return Parse(bytes, bytes.size()); }

  bool HasHeader() const { return has_header_; }
  const FirmwareHeader& Header() const { return header_; }
  FirmwareVersion Version() const { return FirmwareVersion(header_.version); }
  uint64_t FileSize() const { return file_size_; }
  // The bytes after the header that were read, up to image_end at most.
  std::span<const uint8_t> ImageBytes() const { return image_; }
  // Image bytes after the header in the whole file (0 when it has no header).
  uint64_t ImageBytesInFile() const;

  // Every rule that needs no receiver, in their order: what `info` shows
  // and what `update` refuses before it touches one.
  FileVerdict Verdict() const;
  // The bounds once the receiver's application zone starts at `zone_addr`
  // (or, without it, what holds for every zone start).
  FileVerdict Check(std::optional<uint32_t> zone_addr) const;
  // Whether the file is built for the receivers of `product_code` (all 32
  // bits of the header's type compared): the one product check.
  bool IsFor(uint16_t product_code) const { return header_.firmware_type == product_code; }
  // Image bytes [zone_addr, image_end): the region written. Empty unless
  // Check(zone_addr) is Ok.
  std::span<const uint8_t> Region(uint32_t zone_addr) const;

 private:
  bool has_header_ = false;
  FirmwareHeader header_;
  uint64_t file_size_ = 0;
  std::vector<uint8_t> image_;
};

// Whether a receiver of this product code exists (all 32 bits compared).
bool SupportedProductCode(uint32_t code);

// A firmware file read from an open file and parsed, once for every front
// end: at most kMaxFirmwareFileBytes, read whole or not at all. What is
// checked and confirmed is what gets written, whatever happens to the file
// afterwards.
struct FirmwareRead {
  bool read_ok = false;  // false: a read error (the image then holds nothing)
  FirmwareImage image;
};
FirmwareRead ReadFirmware(ReadableFile& file, std::optional<uint64_t> known_size);

// The bytes of a firmware file: `header` as the file stores it, then
// `image` from image byte 0. What Parse reads back; the one way tests, the
// demo and the benchmarks make a file.
std::vector<uint8_t> FirmwareFileBytes(const FirmwareHeader& header,
                                       std::span<const uint8_t> image);

// Writes `bytes` as the whole file at `path`, made or replaced; false when
// it cannot be written whole. For the demo and tests: the update itself
// only reads.
bool WriteFirmwareFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
