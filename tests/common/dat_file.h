// Firmware files made to measure, written through the product's own writer
// (FirmwareFileBytes, WriteFirmwareFile): every test's .dat comes from here.
// Also: the usual receiver they are made for, and a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/pattern.h"
#include "diag/trace.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_image.h"
#include "platform/sim/receiver_model.h"
#include "wire/receiver_wire.h"

struct DatFile {
  FirmwareHeader header;
  std::vector<uint8_t> image;       // image byte 0 onwards
  std::optional<size_t> cut_to;     // whole file cut to this many bytes
};

// The file's bytes: the header, the image, cut where asked.
inline std::vector<uint8_t> DatBytes(const DatFile& dat) {
  std::vector<uint8_t> bytes = FirmwareFileBytes(dat.header, dat.image);
  if (dat.cut_to) bytes.resize(*dat.cut_to);
  return bytes;
}

inline bool WriteDatFile(const std::filesystem::path& path, const DatFile& dat) {
  return WriteFirmwareFile(path, DatBytes(dat));
}

// A firmware file for a receiver whose zone starts at zone_addr, with a
// region of region_bytes and a header that ends the image there.
inline DatFile MakeDat(uint32_t version, uint32_t type, uint32_t zone_addr, uint32_t region_bytes,
                       uint32_t seed = 1) {
  DatFile dat;
  dat.header.version = version;
  dat.header.firmware_type = type;
  dat.header.image_end = zone_addr + region_bytes;
  dat.image = Pattern(zone_addr + region_bytes, seed);
  return dat;
}

// Whether the receiver's zone holds the file's image from `zone_addr` to
// image_end.
inline bool ZoneHoldsImage(const ReceiverModel& receiver, const DatFile& dat, uint32_t zone_addr) {
  const std::vector<uint8_t> zone = receiver.Zone();
  const uint32_t end = dat.header.image_end;
  return end > zone_addr && dat.image.size() >= end && zone.size() >= end - zone_addr &&
         std::equal(dat.image.begin() + zone_addr, dat.image.begin() + end, zone.begin());
}

// The usual receiver's zone and the usual file's region: 5120 bytes, past
// the 4096 of the CRC, in 112 blocks.
inline constexpr uint32_t kZone = 0x4000;
inline constexpr uint32_t kRegion = 0x1400;
inline constexpr uint32_t kBlocks = (kRegion + kMaxCommandData - 1) / kMaxCommandData;

// The usual receiver of these tests: 0x600A, version 2.10, becoming 2.15.
inline ReceiverConfig TestReceiver(ReceiverMode mode = ReceiverMode::Application) {
  ReceiverConfig config;
  config.product_code = 0x600A;
  config.app_version = 0x000000D2;
  config.next_version = 0x000000D7;
  config.app_zone_addr = kZone;
  config.erase_unit_size = 0x400;
  config.zone_size = 0x10000;
  config.start_mode = mode;
  config.reenumerate_delay_ms = 20;
  return config;
}

class TempDir {
 public:
  TempDir() {
    // Atomic: fixtures are made on several threads at once (the fault matrix).
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vu-update-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `dat` as `name` in `dir` and returns its path.
inline std::filesystem::path WriteDatIn(const TempDir& dir, const std::string& name,
                                        const DatFile& dat) {
  const auto path = dir.Path() / name;
  EXPECT_TRUE(WriteDatFile(path, dat)) << "cannot write " << path;
  return path;
}

// The same, the path as the dialog takes it.
inline std::u16string WriteDat(const TempDir& dir, const std::string& name, const DatFile& dat) {
  return Utf8ToUtf16(WriteDatIn(dir, name, dat).string());
}
