// The firmware file (.dat): its 28-byte header, the word sum of its image,
// the texts of its selection, and the process-wide file object the update
// reads it through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Toolkit;
class ReadableFile;

inline constexpr uint32_t kFirmwareHeaderSize = 28;

// Header of a firmware file, little-endian in the file.
struct FirmwareHeader {
  uint32_t version = 0;        // bits 0-15: version in hundredths; 16-31: beta number
  uint32_t reserved0 = 0;
  uint32_t image_end = 0;      // image bytes from image byte 0
  uint32_t firmware_type = 0;  // product code the file is built for
  uint8_t reserved[12] = {};

  static FirmwareHeader Load(const uint8_t (&bytes)[kFirmwareHeaderSize]);
  void Store(uint8_t (&bytes)[kFirmwareHeaderSize]) const;
  bool operator==(const FirmwareHeader&) const = default;
};

// Result of ComputeFileChecksum: the word sum and the byte count it covers.
struct CalSumData {
  uint32_t checksum = 0;
  uint32_t checksum_len = 0;
};

// Sum of `count` words, modulo 2^32.
uint32_t SumDwords(const uint32_t* values, uint32_t count);

// Fixed texts of the file's selection and of the checks before the erase
// (the same in every language).
inline constexpr char16_t kTypeErrorText[] = u"The firmware type is error!\n";
inline constexpr char16_t kFileTooShortText[] = u"The firmware file is too short!\n";
inline constexpr char16_t kFileUnreadableText[] = u"The firmware file cannot be read!\n";
inline constexpr char16_t kFileChangedText[] = u"The firmware file has changed!\n";
inline constexpr char16_t kNoImageText[] =
    u"The firmware image does not reach the application zone!\n";
// The filter pattern after the file-type label.
inline constexpr char16_t kDatFilter[] = u"(*.dat)|*.dat||";

// The confirmation text: the file's version beside the receiver's, with beta
// numbers where they are non-zero.
std::u16string FormatVersionConfirmation(const std::u16string& new_label, uint32_t file_version,
                                         const std::u16string& current_label,
                                         uint32_t device_version);
// The success message around text 4.
std::u16string FormatSuccessMessage(const std::u16string& text);

// A file open for reading, or closed. The process-wide firmware_file is one.
class FirmwareFile {
 public:
  FirmwareFile();
  ~FirmwareFile();
  FirmwareFile(const FirmwareFile&) = delete;
  FirmwareFile& operator=(const FirmwareFile&) = delete;

  bool Open(Toolkit& toolkit, const std::u16string& path);
  bool IsOpen() const { return file_ != nullptr; }
  bool Seek(uint64_t offset);
  // The count read (fewer at the end of the file), or -1 on a read error or
  // when the file is not open.
  int64_t Read(void* buffer, uint32_t count);
  void Close();

 private:
  std::unique_ptr<ReadableFile> file_;
};
