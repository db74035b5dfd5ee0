// The firmware file (.dat): its 28-byte header, the word sum of its image,
// the rules its image must meet and the texts of its selection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

inline constexpr uint32_t kFirmwareHeaderSize = 28;

// Header of a firmware file, little-endian in the file.
struct FirmwareHeader {
  uint32_t version = 0;        // read as a FirmwareVersion
  uint32_t reserved0 = 0;
  uint32_t image_end = 0;      // image bytes from image byte 0
  uint32_t firmware_type = 0;  // product code the file is built for
  uint8_t reserved[12] = {};

  static FirmwareHeader Load(const uint8_t (&bytes)[kFirmwareHeaderSize]);
  void Store(uint8_t (&bytes)[kFirmwareHeaderSize]) const;
  bool operator==(const FirmwareHeader&) const = default;
};

// A word sum: the word sum and the byte count it covers.
struct CalSumData {
  uint32_t checksum = 0;
  uint32_t checksum_len = 0;
};

// The word sum of `length` image bytes (little-endian words; a tail of fewer
// than 4 bytes is not summed) and the count it covers.
CalSumData SumImage(const uint8_t* bytes, uint32_t length);

// The receiver checks the CRC-16 of the first 4096 bytes of its zone: an
// image shorter than that can never pass the check.
inline constexpr uint32_t kCrcRangeBytes = 4096;
// The update holds the region it writes in memory, so it writes exactly the
// bytes it checked before the erase. An image_end of at most 16 MiB keeps
// the region (image_end less the zone's start) far above any receiver's
// application zone (tens of KiB) and small enough to hold; it is a rule on
// the file alone, so it is checked before the receiver is touched.
inline constexpr uint32_t kMaxImageBytes = 16u << 20;

// The rules a firmware file must meet before a receiver is erased for it,
// in the order they are checked: the one verdict on a file, whoever checks
// it and when. Each value has its dialog text (FileProblemText), its line
// (DescribeFileVerdict) and, on the command line, its code.
enum class FileVerdict {
  Ok,
  TooShortForHeader,    // no whole header
  UnsupportedType,      // no supported receiver has the product code
  NoImage,              // image_end 0, or not past the zone's start
  ShorterThanCrcRange,  // the region is shorter than the CRC check's range
  TooLarge,             // image_end is past kMaxImageBytes
  PastEndOfFile,        // the file ends before image_end
};
// Checks the bounds of `header`'s image for a file of `file_size` bytes:
// Ok or one of the verdicts from NoImage on. Without `zone_addr` (the
// receiver not asked yet) only what holds for every zone start is refused:
// the command line runs this before it switches the receiver, the update
// again with the zone it was told.
FileVerdict CheckImageBounds(const FirmwareHeader& header, uint64_t file_size,
                            std::optional<uint32_t> zone_addr);

// Fixed texts of the file's selection and of the checks before the erase
// (the same in every language).
inline constexpr char16_t kTypeErrorText[] = u"The firmware type is error!\n";
inline constexpr char16_t kFileTooShortText[] = u"The firmware file is too short!\n";
inline constexpr char16_t kFileUnreadableText[] = u"The firmware file cannot be read!\n";
inline constexpr char16_t kNoImageText[] =
    u"The firmware image does not reach the application zone!\n";
inline constexpr char16_t kImageShortText[] =
    u"The firmware image is shorter than the 4096 bytes of the CRC check!\n";
inline constexpr char16_t kImageLargeText[] = u"The firmware image is too large!\n";
// The dialog's fixed text for a verdict other than Ok (null for Ok).
const char16_t* FileProblemText(FileVerdict verdict);
// The same in one line of the program's own messages ("" for Ok).
const char* DescribeFileVerdict(FileVerdict verdict);
// The filter pattern after the file-type label.
inline constexpr char16_t kDatFilter[] = u"(*.dat)|*.dat||";

// The confirmation text: the file's version beside the receiver's, with beta
// numbers where they are non-zero. A receiver whose version was never read
// (VERSION_NONE: seen only in its boot loader) shows `unknown_text` instead.
std::u16string FormatVersionConfirmation(const std::u16string& new_label, uint32_t file_version,
                                         const std::u16string& current_label,
                                         uint32_t device_version,
                                         const std::u16string& unknown_text);
// The success message around text 4.
std::u16string FormatSuccessMessage(const std::u16string& text);
