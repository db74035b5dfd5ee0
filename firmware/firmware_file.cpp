// The firmware file: header, word sum, the checks of its image, its texts.
#include "firmware/firmware_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag/trace.h"
#include "firmware/device_state.h"
#include "firmware/firmware_version.h"
#include "protocol/command.h"
#include "res/messages.h"

namespace {

// The format attribute stands on a separate declaration, so the compiler checks each call's
// arguments against its format string.
std::u16string FormatUtf8(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formatting is done in UTF-8 and converted last. The text is held in a local because va_end has
// to run before the function returns.
std::u16string FormatUtf8(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatArgs(format, args);
  va_end(args);
  return Utf8ToUtf16(text);
}

}  // namespace

// The parameter is a reference to an array of exactly 28 bytes, so no length check is needed here;
// a caller with fewer bytes has to pad them first.
FirmwareHeader FirmwareHeader::Load(const uint8_t (&bytes)[kFirmwareHeaderSize]) {
  FirmwareHeader h;
  h.version = LoadLe32(bytes + 0);
  h.reserved0 = LoadLe32(bytes + 4);
  h.image_end = LoadLe32(bytes + 8);
  h.firmware_type = LoadLe32(bytes + 12);
  std::memcpy(h.reserved, bytes + 16, sizeof h.reserved);
  return h;
}

// Mirrors Load offset for offset, so the two must change together. The 12 reserved bytes are
// copied as they are, which lets a loaded header be stored again unchanged.
void FirmwareHeader::Store(uint8_t (&bytes)[kFirmwareHeaderSize]) const {
  StoreLe32(bytes + 0, version);
  StoreLe32(bytes + 4, reserved0);
  StoreLe32(bytes + 8, image_end);
  StoreLe32(bytes + 12, firmware_type);
  std::memcpy(bytes + 16, reserved, sizeof reserved);
}

CalSumData SumImage(const uint8_t* bytes, uint32_t length) {
  uint32_t sum = 0;
  // Testing i + 4 <= length, not i <= length - 4, keeps lengths 0 to 3 from wrapping. With length
  // 10 the words at 0 and 4 are summed and bytes 8 and 9 are left out, yet checksum_len is still
  // 10. The sum wraps modulo 2^32.
  for (uint32_t i = 0; i + 4 <= length; i += 4) sum += LoadLe32(bytes + i);
  return CalSumData{sum, length};
}

FileVerdict CheckImageBounds(const FirmwareHeader& header, uint64_t file_size,
                             std::optional<uint32_t> zone_addr) {
  const uint32_t end = header.image_end;
  const uint32_t zone = zone_addr.value_or(0);
  // Has to come before the subtraction below, which would wrap for an end under the zone's start.
  if (end == 0 || end <= zone) return FileVerdict::NoImage;
  // Without the zone's start, image_end bounds the region from above.
  const uint32_t region = end - zone;
  // With end 0x2800 and zone 0x2000 the region is 2048 bytes and is refused, though the same
  // header passes this test when no zone is given.
  if (region < kCrcRangeBytes) return FileVerdict::ShorterThanCrcRange;
  if (end > kMaxImageBytes) return FileVerdict::TooLarge;
  // image_end does not count the header, so an end of 5000 needs a file of at least 5028 bytes.
  // The sum is made in 64 bits and cannot wrap.
  if (file_size < uint64_t{kFirmwareHeaderSize} + end) return FileVerdict::PastEndOfFile;
  return FileVerdict::Ok;
}

const char16_t* FileProblemText(FileVerdict verdict) {
  switch (verdict) {
    case FileVerdict::Ok: return nullptr;
    case FileVerdict::TooShortForHeader: return kFileTooShortText;
    case FileVerdict::UnsupportedType: return kTypeErrorText;
    case FileVerdict::NoImage: return kNoImageText;
    case FileVerdict::ShorterThanCrcRange: return kImageShortText;
    case FileVerdict::TooLarge: return kImageLargeText;
    // The dialog has no text of its own for it: the file is too short for
    // what its header says.
    case FileVerdict::PastEndOfFile: return kFileTooShortText;
  }
  return kFileTooShortText;
}

// Ok gives an empty string, not null, so a caller can build a std::string from any result.
const char* DescribeFileVerdict(FileVerdict verdict) {
  switch (verdict) {
    case FileVerdict::Ok: return "";
    case FileVerdict::TooShortForHeader: return Tr("the firmware file is too short for its header");
    case FileVerdict::UnsupportedType: return Tr("the firmware file is for another receiver model");
    case FileVerdict::NoImage:
      return Tr("the firmware file holds no image for the receiver's application zone");
    case FileVerdict::ShorterThanCrcRange:
      return Tr(
          "the firmware image is shorter than the 4096 bytes the receiver's CRC check covers");
    case FileVerdict::TooLarge:
      return Tr("the firmware image is larger than any receiver's application zone");
    case FileVerdict::PastEndOfFile:
      return Tr(
          "the firmware file ends before its image does (image_end is past the end of the "
          "file)");
  }
  return "";
}

std::u16string FormatVersionConfirmation(const std::u16string& new_label, uint32_t file_version,
                                         const std::u16string& current_label,
                                         uint32_t device_version,
                                         const std::u16string& unknown_text) {
  // Only the receiver's version can be unknown here. A file word of 215 with beta 3 beside a
  // receiver word of 200 gives "2.15 beta3" and "2.00", each after its label.
  const FirmwareVersion device(device_version);
  return new_label + u" " + Utf8ToUtf16(FirmwareVersion(file_version).CompactText()) + u" " +
         current_label + u" " +
         (device.Known() ? Utf8ToUtf16(device.CompactText()) : unknown_text) + u"\n";
}

std::u16string FormatSuccessMessage(const std::u16string& text) {
  return FormatUtf8("\n %s \n", Utf16ToUtf8(text).c_str());
}
