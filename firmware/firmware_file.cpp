// The firmware file: header, word sum, selection and confirmation.
#include "firmware/firmware_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag/trace.h"
#include "firmware/update_state.h"
#include "platform/toolkit.h"
#include "protocol/command.h"
#include "res/messages.h"
#include "ui/lang.h"
#include "ui/updatedlg.h"

FirmwareFile firmware_file;

namespace {

// The current directory as the file dialog takes it: at most 255 characters
// and the terminator. A longer one does not fit.
constexpr size_t kCurrentDirBufferChars = 256;

// The sum is taken in pieces of this many bytes (a multiple of 4, so every
// piece starts on a word), so no buffer is sized from the file's header.
constexpr uint32_t kSumChunkBytes = 4096;

std::u16string FormatUtf8(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::u16string FormatUtf8(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatArgs(format, args);
  va_end(args);
  return Utf8ToUtf16(text);
}

}  // namespace

FirmwareHeader FirmwareHeader::Load(const uint8_t (&bytes)[kFirmwareHeaderSize]) {
  FirmwareHeader h;
  h.version = LoadLe32(bytes + 0);
  h.reserved0 = LoadLe32(bytes + 4);
  h.image_end = LoadLe32(bytes + 8);
  h.firmware_type = LoadLe32(bytes + 12);
  std::memcpy(h.reserved, bytes + 16, sizeof h.reserved);
  return h;
}

void FirmwareHeader::Store(uint8_t (&bytes)[kFirmwareHeaderSize]) const {
  StoreLe32(bytes + 0, version);
  StoreLe32(bytes + 4, reserved0);
  StoreLe32(bytes + 8, image_end);
  StoreLe32(bytes + 12, firmware_type);
  std::memcpy(bytes + 16, reserved, sizeof reserved);
}

uint32_t SumDwords(const uint32_t* values, uint32_t count) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum += values[i];
  return sum;
}

CalSumData SumImage(const uint8_t* bytes, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 4 <= length; i += 4) sum += LoadLe32(bytes + i);
  return CalSumData{sum, length};
}

ImageCheck CheckImageBounds(const FirmwareHeader& header, uint64_t file_size,
                            std::optional<uint32_t> zone_addr) {
  const uint32_t end = header.image_end;
  const uint32_t zone = zone_addr.value_or(0);
  if (end == 0 || end <= zone) return ImageCheck::NoImage;
  // Without the zone's start, image_end bounds the region from above.
  const uint32_t region = end - zone;
  if (region < kCrcRangeBytes) return ImageCheck::ShorterThanCrcRange;
  if (end > kMaxImageBytes) return ImageCheck::TooLarge;
  if (file_size < uint64_t{kFirmwareHeaderSize} + end) return ImageCheck::PastEndOfFile;
  return ImageCheck::Ok;
}

std::u16string FormatVersionConfirmation(const std::u16string& new_label, uint32_t file_version,
                                         const std::u16string& current_label,
                                         uint32_t device_version) {
  const std::string file_label = Utf16ToUtf8(new_label);
  const std::string device_label = Utf16ToUtf8(current_label);
  const double file_number = (file_version & 0xFFFF) / 100.0;
  const int file_beta = static_cast<int>(file_version >> 16);
  const double device_number = (device_version & 0xFFFF) / 100.0;
  const int device_beta = static_cast<int>(device_version >> 16);
  if (file_beta != 0 && device_beta != 0) {
    return FormatUtf8("%s %.02f beta%d %s %.02f beta%d\n", file_label.c_str(), file_number,
                      file_beta, device_label.c_str(), device_number, device_beta);
  }
  if (file_beta != 0) {
    return FormatUtf8("%s %.02f beta%d %s %.02f\n", file_label.c_str(), file_number, file_beta,
                      device_label.c_str(), device_number);
  }
  if (device_beta != 0) {
    return FormatUtf8("%s %.02f %s %.02f beta%d\n", file_label.c_str(), file_number,
                      device_label.c_str(), device_number, device_beta);
  }
  return FormatUtf8("%s %.02f %s %.02f\n", file_label.c_str(), file_number, device_label.c_str(),
                    device_number);
}

std::u16string FormatSuccessMessage(const std::u16string& text) {
  return FormatUtf8("\n %s \n", Utf16ToUtf8(text).c_str());
}

// --- FirmwareFile --------------------------------------------------------------------

FirmwareFile::FirmwareFile() = default;
FirmwareFile::~FirmwareFile() = default;

bool FirmwareFile::Open(Toolkit& toolkit, const std::u16string& path) {
  file_ = toolkit.OpenForReading(path);
  return file_ != nullptr;
}

bool FirmwareFile::Seek(uint64_t offset) { return file_ != nullptr && file_->Seek(offset); }

int64_t FirmwareFile::Read(void* buffer, uint32_t count) {
  return file_ != nullptr ? file_->Read(buffer, count) : -1;
}

void FirmwareFile::Close() { file_.reset(); }

// --- selection and sum ---------------------------------------------------------------

int CUpdateDlg::SelectFirmwareFile(uint16_t product_code) {
  FileDialogRequest dlg;
  dlg.open = true;
  dlg.default_ext = u"*.*";
  dlg.initial_file = u"";
  dlg.flags = kOfnHideReadOnly | kOfnOverwritePrompt;
  dlg.filter = GetLangString(kTextFileType) + kDatFilter;
  // A directory that does not fit the buffer leaves the dialog on its own
  // default directory.
  const std::u16string current = toolkit_.CurrentDirectory();
  if (current.size() < kCurrentDirBufferChars) dlg.initial_dir = current;

  FileDialogResult chosen;
  if (window_ == nullptr || !window_->Invoke([&] { chosen = window_->ShowFileOpenDialog(dlg); }) ||
      chosen.answer != kIdOk) {
    m_UpdateOutcome = UpdateOutcome::NoFileChosen;
    return 0;
  }
  m_FirmwarePath = chosen.path;

  std::unique_ptr<ReadableFile> f_myFile = toolkit_.OpenForReading(m_FirmwarePath);
  if (f_myFile == nullptr) {
    m_UpdateOutcome = UpdateOutcome::FileUnreadable;
    return 0;
  }
  uint8_t header[kFirmwareHeaderSize] = {};
  const int64_t got = f_myFile->Seek(0) ? f_myFile->Read(header, kFirmwareHeaderSize) : -1;
  f_myFile.reset();
  // Only a whole header is taken: the bytes of an earlier file's header are
  // never mixed into this one.
  m_Header = FirmwareHeader::Load(header);
  if (got < 0) {
    m_UpdateOutcome = UpdateOutcome::FileUnreadable;
    ShowMessage(kFileUnreadableText, MessageBoxButtons::Ok);
    return 0;
  }
  if (got < static_cast<int64_t>(kFirmwareHeaderSize)) {
    m_UpdateOutcome = UpdateOutcome::FileTooShort;
    ShowMessage(kFileTooShortText, MessageBoxButtons::Ok);
    return 0;
  }

  m_FileVersion = m_Header.version & 0xFFFF;
  m_BytesDone = 0;
  m_FileType = m_Header.firmware_type;

  if (m_FileType != static_cast<uint32_t>(product_code)) {
    m_UpdateOutcome = UpdateOutcome::WrongType;
    ShowMessage(kTypeErrorText, MessageBoxButtons::Ok);
    return 0;
  }

  const std::u16string msg = FormatVersionConfirmation(
      GetLangString(kTextNewFirmware), m_Header.version, GetLangString(kTextCurrentIs), app_version);
  if (ShowMessage(msg, MessageBoxButtons::OkCancel) == kIdCancel) {
    TraceRaw(u"MessageBox == IDCANCEL\n");
    m_UpdateOutcome = UpdateOutcome::Declined;
    return 0;
  }
  return 1;
}

bool CUpdateDlg::ComputeFileChecksum(std::u16string path, uint32_t offset, uint32_t length,
                                     CalSumData* result) {
  bool ok = false;
  if (firmware_file.Open(toolkit_, path) && firmware_file.Seek(offset)) {
    std::vector<uint32_t> words(kSumChunkBytes / 4);
    uint32_t sum = 0;
    uint32_t remaining = length;
    ok = true;
    while (remaining > 0) {
      const uint32_t want = std::min(remaining, kSumChunkBytes);
      const int64_t got = firmware_file.Read(words.data(), want);
      // A read error, or a file that ends before the range does, fails the
      // sum: the range is to be written whole.
      if (got != static_cast<int64_t>(want)) {
        ok = false;
        break;
      }
      for (uint32_t i = 0; i < want / 4; ++i) {
        words[i] = LoadLe32(reinterpret_cast<const uint8_t*>(&words[i]));
      }
      sum += SumDwords(words.data(), want / 4);
      remaining -= want;
    }
    if (ok) {
      result->checksum = sum;
      result->checksum_len = length;
      VU_TRACE(TraceSource::UpdateDlg, "checksum 0x%x  checksum_len 0x%x\n", result->checksum,
               result->checksum_len);
    }
  }
  firmware_file.Close();
  return ok;
}
