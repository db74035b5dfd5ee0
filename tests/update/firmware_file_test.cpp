// The firmware file: its bytes as the tests make them, read back by the
// parser; the word sum, and SelectFirmwareFile called as
// the update worker calls it, with the dialog running on its own
// user-interface thread.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "firmware/firmware_file.h"
#include "firmware/firmware_image.h"
#include "firmware/receiver_session.h"
#include "protocol/command.h"
#include "ui/lang.h"
#include "update_fixture.h"

namespace {

// The word sum the CRC check carries: whole little-endian words, modulo
// 2^32; a tail of fewer than 4 bytes is counted in the length, not summed.
TEST(SumImage, SumsWholeLittleEndianWordsModulo2To32) {
  // The third row wraps: 0xFFFFFFFF + 2 leaves 1 in 32 bits. The fourth sets the byte order: {0,
  // 1, 0, 0} is 0x100 read low byte first, but would be 0x10000 the other way round.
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
    // The length is in bytes, the tail included: the ten-byte row sums its two words to 3 and
    // still reports 10.
    EXPECT_EQ(sum.checksum_len, c.bytes.size());
  }
}

TEST(FirmwareHeader, LoadsLittleEndianFieldsAndStoresThemBack) {
  uint8_t bytes[kFirmwareHeaderSize];
  // Each byte holds its offset plus one, so a field loaded from the wrong place or in the wrong
  // order shows: image_end at offset 8 takes bytes 9 to 12 and must read 0x0C0B0A09. The 8-bit
  // counter ends the loop only while the header size stays below 256.
  for (uint8_t i = 0; i < kFirmwareHeaderSize; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const FirmwareHeader h = FirmwareHeader::Load(bytes);
  EXPECT_EQ(h.version, 0x04030201u);
  EXPECT_EQ(h.image_end, 0x0C0B0A09u);
  EXPECT_EQ(h.firmware_type, 0x100F0E0Du);
  uint8_t again[kFirmwareHeaderSize];
  h.Store(again);
  // Comparing all 28 bytes also covers those no field check above reads, such as offsets 4 to 7:
  // Store must give them back unchanged.
  EXPECT_EQ(std::vector<uint8_t>(again, again + 28), std::vector<uint8_t>(bytes, bytes + 28));
}

// The bytes the tests' files are made of, read back by the parser the
// update uses: the header field for field, the image up to image_end.
TEST(FirmwareFileBytes, ParseReadsBackTheHeaderAndTheImage) {
  FirmwareHeader header;
  header.version = 0x000300D7;
  // The reserved fields get non-zero values, so that the whole-header comparison below fails if
  // either the writer or the parser drops them.
  header.reserved0 = 0xA5A5A5A5;
  header.firmware_type = 0x600A;
  for (uint8_t i = 0; i < sizeof header.reserved; ++i) {
    header.reserved[i] = static_cast<uint8_t>(0xC0 + i);
  }
  // The sizes lie around image_end: exactly there, five bytes beyond, one byte short, and no image
  // at all.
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
    // Read straight from the bytes at fixed offsets, without the parser: a layout mistake shared
    // by writer and parser would cancel out in the comparison of headers.
    EXPECT_EQ(LoadLe32(&bytes[0]), header.version);
    EXPECT_EQ(LoadLe32(&bytes[8]), header.image_end);
    EXPECT_EQ(LoadLe32(&bytes[12]), header.firmware_type);

    const FirmwareImage parsed = FirmwareImage::Parse(bytes);
    EXPECT_TRUE(parsed.HasHeader());
    EXPECT_EQ(parsed.Header(), header);
    EXPECT_EQ(parsed.FileSize(), bytes.size());
    EXPECT_EQ(parsed.ImageBytesInFile(), image.size());
    // The parser keeps the smaller of image_end and what the file holds: 0x1100 of 0x1105 bytes in
    // the second row, all 0x10FF in the third. ImageBytesInFile, by contrast, counts the surplus
    // too.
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
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);
  // A folder that does not exist: no file, and false.
  EXPECT_FALSE(WriteFirmwareFile(dir.Path() / "none" / "fw.dat", bytes));
  // The failed write must not have created the missing parent folder either.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "none"));
}

class FirmwareFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(h.Start());
    // Drops what starting the dialog traced, so the tests' counts of lines cover the selection
    // alone.
    h.trace.Clear();
  }

  // A file of an empty (all zero) header, then `bytes`.
  std::u16string WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    DatFile dat;
    dat.image = bytes;
    return WriteDat(dir, name, dat);
  }

  // Answers the next file dialog with `path` and runs the selection as the
  // worker does.
  int Select(const std::u16string& path, uint16_t product_code) {
    // The path is captured by value, because callers pass temporaries and the answer stays set in
    // the toolkit after this call returns.
    h.toolkit.SetFileDialogAnswer(
        [path](const FileDialogRequest&) { return FileDialogResult{kIdOk, path}; });
    return h.dlg->SelectFirmwareFile(product_code);
  }

  // Declared before the harness, so destroyed after it: the folder outlives the dialog that may
  // use files in it.
  TempDir dir;
  DialogHarness h;
};

TEST_F(FirmwareFileTest, FileDialogAsksForDatFilesFromTheCurrentDirectory) {
  h.toolkit.SetCurrentDirectory(u"/home/user/firmware");
  EXPECT_EQ(h.dlg->SelectFirmwareFile(0x600A), 0);  // cancelled by default
  // Changed between two selections on one dialog: the second must show the other filter text, so
  // the language has to be looked up for each selection.
  h.toolkit.SetUiLanguage(kLangChinesePrc);
  EXPECT_EQ(h.dlg->SelectFirmwareFile(0x600A), 0);
  const auto dialogs = h.toolkit.FileDialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_TRUE(dialogs[0].open);
  EXPECT_EQ(dialogs[0].default_ext, u"*.*");
  EXPECT_EQ(dialogs[0].initial_file, u"");
  EXPECT_EQ(dialogs[0].flags, 6u);
  EXPECT_EQ(dialogs[0].filter, u"File type(*.dat)|*.dat||");
  EXPECT_EQ(dialogs[0].initial_dir, u"/home/user/firmware");
  EXPECT_EQ(dialogs[1].filter, u"文件类型中显示的内容(*.dat)|*.dat||");
  // Cancelling shows and traces nothing.
  EXPECT_EQ(h.State().message_boxes, 0u);
  EXPECT_EQ(h.trace.Lines().size(), 0u);
}

TEST_F(FirmwareFileTest, CurrentDirectoryThatDoesNotFitLeavesTheDefault) {
  const std::u16string fits = u"/" + std::u16string(254, u'd');  // 255 characters
  h.toolkit.SetCurrentDirectory(fits);
  h.dlg->SelectFirmwareFile(0x600A);
  // One character more, 256 in all, must give an empty initial directory, not a path cut to 255.
  h.toolkit.SetCurrentDirectory(fits + u"d");
  h.dlg->SelectFirmwareFile(0x600A);
  const auto dialogs = h.toolkit.FileDialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].initial_dir, fits);
  EXPECT_EQ(dialogs[1].initial_dir, u"");
}

TEST_F(FirmwareFileTest, ConfirmsTheVersionsAndKeepsPathAndHeader) {
  h.dlg->Session().State().app_version = 0x000000D2;
  // The low 16 bits are the version times 100: 0xD7 is 215, shown as 2.15, and 0xD2 is 210, shown
  // as 2.10. The 3 in the upper half becomes "beta3".
  const DatFile dat = MakeDat(0x000300D7, 0x600A, 0x100, 64);
  const std::u16string path = WriteDat(dir, "ok.dat", dat);
  EXPECT_NE(Select(path, 0x600A), 0);
  EXPECT_EQ(h.dlg->Session().FirmwarePath(), path);
  EXPECT_EQ(h.dlg->Session().FileHeader(), dat.header);
  EXPECT_EQ((h.dlg->Session().FileHeader().version & 0xFFFF), 0xD7u);
  EXPECT_EQ(h.dlg->Session().FileHeader().firmware_type, 0x600Au);
  const auto boxes = h.toolkit.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"New firmware 2.15 beta3 and current is 2.10\n");
  EXPECT_EQ(boxes[0].caption, u"Vantrel Update v2.15");
  EXPECT_EQ(boxes[0].buttons, MessageBoxButtons::OkCancel);
}

TEST_F(FirmwareFileTest, CancelOnTheConfirmationIsTraced) {
  h.dlg->Session().State().app_version = VERSION_NONE;
  const std::u16string path = WriteDat(dir, "ok.dat", MakeDat(0xD7, 0x6011, 0x100, 64));
  h.toolkit.SetMessageBoxAnswer([](const MessageBoxCall&) { return kIdCancel; });
  EXPECT_EQ(Select(path, 0x6011), 0);
  const auto boxes = h.toolkit.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"New firmware 2.15 and current is unknown (boot loader)\n");
  // Unlike a cancelled file dialog, which traces nothing, this cancel leaves exactly one line.
  EXPECT_EQ(h.trace.Count("MessageBox == IDCANCEL\n"), 1u);
}

TEST_F(FirmwareFileTest, TypeMustMatchTheProductCodeInAll32Bits) {
  const struct {
    // Wider than the product code on purpose: 0x0001600A equals 0x600A in its low half and would
    // match if the file's type were narrowed to 16 bits.
    uint32_t file_type;
    uint16_t product_code;
    bool matches;
  } cases[] = {
      {0x600A, 0x600A, true},      {0x6011, 0x6011, true},  {0xFFFE, 0xFFFE, true},
      {0x600A, 0x6011, false},     {0x6011, 0x600A, false}, {0x0001600A, 0x600A, false},
      {0x600A, 0xFFFE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_type);
    const std::u16string path = WriteDat(dir, "t.dat", MakeDat(0xD7, c.file_type, 0x100, 64));
    // The toolkit's list of boxes grows across the rows, so each row checks that it added exactly
    // one: the confirmation or the error.
    const size_t before = h.toolkit.MessageBoxes().size();
    EXPECT_EQ(Select(path, c.product_code) != 0, c.matches);
    const auto boxes = h.toolkit.MessageBoxes();
    ASSERT_EQ(boxes.size(), before + 1);
    if (c.matches) {
      EXPECT_EQ(boxes.back().buttons, MessageBoxButtons::OkCancel);
    } else {
      EXPECT_EQ(boxes.back().text, u"The firmware type is error!\n");
      EXPECT_EQ(boxes.back().caption, u"Vantrel Update v2.15");
      EXPECT_EQ(boxes.back().buttons, MessageBoxButtons::Ok);
    }
  }
}

TEST_F(FirmwareFileTest, ShortOrUnreadableHeaderIsRefusedWithAMessage) {
  // A whole header first, so its bytes would be there to reuse.
  ASSERT_NE(Select(WriteDat(dir, "full.dat", MakeDat(0xD7, 0x600A, 0x100, 64)), 0x600A), 0);
  DatFile short_dat;
  short_dat.header.version = 0x1234;
  short_dat.header.image_end = 0x00070000;  // its two low bytes, zero, are in the file
  // The type matches the product code, so only the length can be the reason for the refusal. Cut
  // to ten bytes, the file ends before this field at offset 12, which must then read as zero, not
  // as the 0x600A of the earlier file.
  short_dat.header.firmware_type = 0x600A;
  short_dat.cut_to = 10;
  const std::u16string short_path = WriteDat(dir, "short.dat", short_dat);
  EXPECT_EQ(Select(short_path, 0x600A), 0);
  // The path is kept even though the file was refused.
  EXPECT_EQ(h.dlg->Session().FirmwarePath(), short_path);
  // Only the file's own ten bytes, nothing of the earlier header.
  EXPECT_EQ(h.dlg->Session().FileHeader().version, 0x1234u);
  EXPECT_EQ(h.dlg->Session().FileHeader().image_end, 0u);
  EXPECT_EQ(h.dlg->Session().FileHeader().firmware_type, 0u);
  EXPECT_EQ(h.toolkit.MessageBoxes().back().text, u"The firmware file is too short!\n");

  // Makes reads report failure while the file itself still opens, which separates this message
  // from the silent end for a file that does not open.
  h.toolkit.SetReadHook([](const FileReadCall&) { return std::optional<int64_t>(-1); });
  EXPECT_EQ(Select(WriteDat(dir, "full.dat", MakeDat(0xD7, 0x600A, 0x100, 64)), 0x600A), 0);
  EXPECT_EQ(h.toolkit.MessageBoxes().back().text, u"The firmware file cannot be read!\n");
  // One box for each selection: the confirmation, too short, cannot be read.
  EXPECT_EQ(h.toolkit.MessageBoxes().size(), 3u);
}

TEST_F(FirmwareFileTest, FileThatDoesNotOpenEndsTheSelectionSilently) {
  const std::u16string path = (dir.Path() / "missing.dat").u16string();
  EXPECT_EQ(Select(path, 0x600A), 0);
  // The chosen path is stored although the open failed, so a stored path does not mean that a file
  // was accepted.
  EXPECT_EQ(h.dlg->Session().FirmwarePath(), path);
  EXPECT_EQ(h.toolkit.MessageBoxes().size(), 0u);
  EXPECT_EQ(h.trace.Lines().size(), 0u);
}

}  // namespace
