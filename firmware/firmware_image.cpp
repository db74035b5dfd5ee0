#include "firmware/firmware_image.h"

#include <algorithm>

#include "firmware/device_state.h"
#include "platform/readable_file.h"

FirmwareImage FirmwareImage::Parse(std::span<const uint8_t> bytes, uint64_t file_size) {
  FirmwareImage image;
  image.file_size_ = std::max<uint64_t>(file_size, bytes.size());
  // A short file's header holds its own bytes and zeros, never another's.
  uint8_t header[kFirmwareHeaderSize] = {};
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), kFirmwareHeaderSize), header);
  image.header_ = FirmwareHeader::Load(header);
  if (bytes.size() < kFirmwareHeaderSize) return image;
  image.has_header_ = true;
  // Only what an update may write is kept: up to image_end, within the cap.
  const uint64_t keep = std::min<uint64_t>(
      {bytes.size() - kFirmwareHeaderSize, image.header_.image_end, kMaxImageBytes});
  image.image_.assign(bytes.begin() + kFirmwareHeaderSize,
                      bytes.begin() + kFirmwareHeaderSize + static_cast<ptrdiff_t>(keep));
  return image;
}

uint64_t FirmwareImage::ImageBytesInFile() const {
  return has_header_ ? file_size_ - kFirmwareHeaderSize : 0;
}

FileVerdict FirmwareImage::Verdict() const {
  if (!has_header_) return FileVerdict::TooShortForHeader;
  if (!SupportedProductCode(header_.firmware_type)) return FileVerdict::UnsupportedType;
  return Check(std::nullopt);
}

FileVerdict FirmwareImage::Check(std::optional<uint32_t> zone_addr) const {
  return CheckImageBounds(header_, file_size_, zone_addr);
}

std::span<const uint8_t> FirmwareImage::Region(uint32_t zone_addr) const {
  if (!has_header_ || Check(zone_addr) != FileVerdict::Ok) return {};
  // Check() guarantees zone_addr < image_end <= kMaxImageBytes and that the
  // file holds image_end bytes, all of which were kept.
  const std::span<const uint8_t> all(image_);
  return all.subspan(zone_addr, header_.image_end - zone_addr);
}

bool SupportedProductCode(uint32_t code) {
  return code == kProductCode600A || code == kProductCode6011;
}

FirmwareRead ReadFirmware(ReadableFile& file, std::optional<uint64_t> known_size) {
  std::vector<uint8_t> bytes;
  FirmwareRead out;
  if (!file.Seek(0)) return out;
  // Read in pieces, so no buffer is sized from what the file claims.
  constexpr uint32_t kPiece = 64 * 1024;
  uint64_t total = 0;
  for (;;) {
    const uint64_t room = kMaxFirmwareFileBytes - bytes.size();
    if (room == 0) break;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(room, kPiece));
    const size_t at = bytes.size();
    bytes.resize(at + want);
    const int64_t got = file.Read(bytes.data() + at, want);
    if (got < 0) return out;
    bytes.resize(at + static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
    if (got == 0) break;
  }
  out.read_ok = true;
  // Past the cap the file's own size, when known, tells how far it goes.
  const uint64_t file_size =
      total < kMaxFirmwareFileBytes ? total : std::max(total, known_size.value_or(0));
  out.image = FirmwareImage::Parse(bytes, file_size);
  return out;
}

std::vector<uint8_t> FirmwareFileBytes(const FirmwareHeader& header,
                                       std::span<const uint8_t> image) {
  uint8_t stored[kFirmwareHeaderSize];
  header.Store(stored);
  std::vector<uint8_t> bytes(kFirmwareHeaderSize + image.size());
  std::copy_n(stored, kFirmwareHeaderSize, bytes.begin());
  std::copy(image.begin(), image.end(), bytes.begin() + kFirmwareHeaderSize);
  return bytes;
}
