// The firmware file: its header, the word sum, and its bytes as the tests
// make them, read back by the parser.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/dat_file.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_image.h"

namespace {

// The word sum the CRC check carries: whole little-endian words, modulo
// 2^32; a tail of fewer than 4 bytes is counted in the length, not summed.
TEST(SumImage, SumsWholeLittleEndianWordsModulo2To32) {
  const struct {
    std::vector<uint8_t> bytes;
    uint32_t checksum;
  } cases[] = {
      {{1, 0, 0, 0, 2, 0, 0, 0}, 3},
      {{1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF}, 3},
      {{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}, 1},
      {{0, 1, 0, 0}, 0x100},
      {{}, 0},
  };
  for (const auto& c : cases) {
    const CalSumData sum = SumImage(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(sum.checksum, c.checksum);
    EXPECT_EQ(sum.checksum_len, c.bytes.size());
  }
}

TEST(FirmwareHeader, LoadsLittleEndianFieldsAndStoresThemBack) {
  uint8_t bytes[kFirmwareHeaderSize];
  for (uint8_t i = 0; i < kFirmwareHeaderSize; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const FirmwareHeader h = FirmwareHeader::Load(bytes);
  EXPECT_EQ(h.version, 0x04030201u);
  EXPECT_EQ(h.image_end, 0x0C0B0A09u);
  EXPECT_EQ(h.firmware_type, 0x100F0E0Du);
  uint8_t again[kFirmwareHeaderSize];
  h.Store(again);
  EXPECT_EQ(std::vector<uint8_t>(again, again + 28), std::vector<uint8_t>(bytes, bytes + 28));
}

// The bytes the tests' files are made of, read back by the parser the
// update uses: the header field for field, the image up to image_end.
TEST(FirmwareFileBytes, ParseReadsBackTheHeaderAndTheImage) {
  FirmwareHeader header;
  header.version = 0x000300D7;
  header.reserved0 = 0xA5A5A5A5;
  header.firmware_type = 0x600A;
  for (uint8_t i = 0; i < sizeof header.reserved; ++i) {
    header.reserved[i] = static_cast<uint8_t>(0xC0 + i);
  }
  const struct {
    uint32_t image_end;
    size_t image_size;
    FileVerdict verdict;
  } cases[] = {
      {0x1100, 0x1100, FileVerdict::Ok},
      {0x1100, 0x1105, FileVerdict::Ok},  // bytes past image_end stay in the file only
      {0x1100, 0x10FF, FileVerdict::PastEndOfFile},
      {0, 0, FileVerdict::NoImage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image_size);
    header.image_end = c.image_end;
    const std::vector<uint8_t> image = Pattern(c.image_size, 7);
    const std::vector<uint8_t> bytes = FirmwareFileBytes(header, image);
    ASSERT_EQ(bytes.size(), kFirmwareHeaderSize + image.size());
    EXPECT_EQ(LoadLe32(&bytes[0]), header.version);
    EXPECT_EQ(LoadLe32(&bytes[8]), header.image_end);
    EXPECT_EQ(LoadLe32(&bytes[12]), header.firmware_type);

    const FirmwareImage parsed = FirmwareImage::Parse(bytes);
    EXPECT_TRUE(parsed.HasHeader());
    EXPECT_EQ(parsed.Header(), header);
    EXPECT_EQ(parsed.FileSize(), bytes.size());
    EXPECT_EQ(parsed.ImageBytesInFile(), image.size());
    const size_t kept = std::min<size_t>(c.image_end, image.size());
    EXPECT_EQ(std::vector<uint8_t>(parsed.ImageBytes().begin(), parsed.ImageBytes().end()),
              std::vector<uint8_t>(image.begin(), image.begin() + static_cast<ptrdiff_t>(kept)));
    EXPECT_EQ(parsed.Verdict(), c.verdict);
  }
}

TEST(FirmwareFileBytes, WrittenWholeOrReportedAsNotWritten) {
  TempDir dir;
  FirmwareHeader header;
  header.version = 0xD7;
  header.image_end = 0x1100;
  header.firmware_type = 0x6011;
  const std::vector<uint8_t> bytes = FirmwareFileBytes(header, Pattern(0x1100, 3));
  const std::filesystem::path path = dir.Path() / "fw.dat";
  // Made, then replaced by a shorter file: nothing of the first is left.
  ASSERT_TRUE(WriteFirmwareFile(path, std::vector<uint8_t>(bytes.size() + 100, 0xEE)));
  ASSERT_TRUE(WriteFirmwareFile(path, bytes));
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);
  // A folder that does not exist: no file, and false.
  EXPECT_FALSE(WriteFirmwareFile(dir.Path() / "none" / "fw.dat", bytes));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "none"));
}

}  // namespace
