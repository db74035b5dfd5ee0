// The update procedure, run on the update worker thread.
#include <algorithm>
#include <cstring>

#include "diag/trace.h"
#include "firmware/firmware_file.h"
#include "firmware/update_state.h"
#include "protocol/command.h"
#include "protocol/transactions.h"
#include "ui/control.h"
#include "ui/lang.h"
#include "ui/updatedlg.h"

namespace {

constexpr uint32_t kBlockBytes = kMaxCommandData;  // 46
constexpr uint32_t kCrcRangeBytes = sizeof crc_buffer;  // 4096
constexpr uint32_t kVerifyChunkBytes = 4096;

enum class RegionCheck { Ok, Unreadable, TooShort, Changed };

// Reads the header and the whole region once before anything is erased: a
// file that cannot be written whole must leave the receiver as it is.
RegionCheck CheckRegion(Toolkit& toolkit, const std::u16string& path,
                        const FirmwareHeader& confirmed, uint64_t offset, uint32_t length) {
  std::unique_ptr<ReadableFile> file = toolkit.OpenForReading(path);
  if (file == nullptr || !file->Seek(0)) return RegionCheck::Unreadable;
  uint8_t header[kFirmwareHeaderSize];
  const int64_t got = file->Read(header, kFirmwareHeaderSize);
  if (got < 0) return RegionCheck::Unreadable;
  if (got != kFirmwareHeaderSize || !(FirmwareHeader::Load(header) == confirmed)) {
    return RegionCheck::Changed;
  }
  if (!file->Seek(offset)) return RegionCheck::TooShort;
  uint8_t chunk[kVerifyChunkBytes];
  for (uint32_t remaining = length; remaining > 0;) {
    const uint32_t want = std::min(remaining, kVerifyChunkBytes);
    const int64_t n = file->Read(chunk, want);
    if (n < 0) return RegionCheck::Unreadable;
    if (n != static_cast<int64_t>(want)) return RegionCheck::TooShort;
    remaining -= want;
  }
  return RegionCheck::Ok;
}

const char16_t* RegionCheckText(RegionCheck check) {
  switch (check) {
    case RegionCheck::Unreadable: return kFileUnreadableText;
    case RegionCheck::TooShort: return kFileTooShortText;
    case RegionCheck::Changed: return kFileChangedText;
    case RegionCheck::Ok: break;
  }
  return u"";
}

}  // namespace

uint32_t UpdateThreadProc(void*) {
  CUpdateDlg* dlg = update_dlg;
  dlg->RunFirmwareUpdate();
  dlg->PostUpdateFinished();
  return 0;
}

void CUpdateDlg::RunFirmwareUpdate() {
  m_UpdateOutcome = UpdateOutcome::NotRun;
  const uint16_t product_code = ProductCodeForKind(GetDeviceKind());
  if (!SelectFirmwareFile(product_code)) return;

  update_button->EnableWindow(false);
  if (!m_hid.OpenChannels()) {
    m_UpdateOutcome = UpdateOutcome::ChannelsFailed;
    return;
  }

  const uint32_t end = m_Header.image_end;
  uint8_t boot_h_init[16] = {};
  const bool zone_known =
      BootTransact(m_hid, static_cast<uint8_t>(CMD_GET_ZONE_INFO), nullptr, 0, 0, 0, boot_h_init,
                   16, 0);
  if (!zone_known) {
    m_UpdateOutcome = UpdateOutcome::ZoneQueryFailed;
    return;
  }
  if (end == 0) {
    m_UpdateOutcome = UpdateOutcome::NoImage;
    return;
  }

  const BootHInit zone = BootHInit::Load(boot_h_init);
  const uint32_t appZoneAddr = zone.appZoneAddr;
  const uint32_t eraseUnitSize = zone.eraseUnitSize;
  const uint32_t fileSize = end - appZoneAddr;
  VU_TRACE(TraceSource::UpdateDlg, "appZoneAddr 0x%x eraseUnitSize 0x%x\r\n", appZoneAddr,
           eraseUnitSize);

  // An image that ends at or before the zone's start has nothing to write
  // (and its length would wrap).
  if (end <= appZoneAddr) {
    m_UpdateOutcome = UpdateOutcome::NoImage;
    ShowMessage(kNoImageText, MessageBoxButtons::Ok);
    return;
  }
  // File positions are taken in 64 bits so no offset wraps.
  const uint64_t region_start = uint64_t{kFirmwareHeaderSize} + appZoneAddr;
  const RegionCheck check = CheckRegion(toolkit_, m_FirmwarePath, m_Header, region_start, fileSize);
  if (check != RegionCheck::Ok) {
    m_UpdateOutcome = check == RegionCheck::Unreadable ? UpdateOutcome::FileUnreadable
                      : check == RegionCheck::TooShort ? UpdateOutcome::FileTooShort
                                                       : UpdateOutcome::FileChanged;
    ShowMessage(RegionCheckText(check), MessageBoxButtons::Ok);
    return;
  }

  if (!BootErase(m_hid, 0, fileSize, m_EraseWaitLimitMs)) {
    m_UpdateOutcome = UpdateOutcome::EraseFailed;
    return;
  }

  CalSumData cal_sum_data;
  if (!ComputeFileChecksum(m_FirmwarePath, appZoneAddr + kFirmwareHeaderSize, fileSize,
                           &cal_sum_data)) {
    m_UpdateOutcome = UpdateOutcome::ChecksumFailed;
    return;
  }

  uint32_t writeOffset = 0;
  m_BytesDone = 0;
  // From here on a file that cannot be read whole is a failed write.
  m_UpdateOutcome = UpdateOutcome::WriteFailed;
  if (!firmware_file.Open(toolkit_, m_FirmwarePath)) return;
  progress_bar->SetPos(static_cast<int>(m_BytesDone * 100 / fileSize));

  do {
    int64_t n = firmware_file.Seek(region_start + writeOffset)
                    ? firmware_file.Read(m_BlockBuffer, kBlockBytes)
                    : -1;
    // The region was whole before the erase; a read that fails or falls
    // short of it now (the file changed, the disk failed) ends the update.
    if (n < 0 || static_cast<uint32_t>(n) < std::min(kBlockBytes, fileSize - writeOffset)) {
      m_UpdateOutcome = n < 0 ? UpdateOutcome::FileUnreadable : UpdateOutcome::FileChanged;
      firmware_file.Close();
      return;
    }
    const uint32_t count = static_cast<uint32_t>(n);
    if (count == 16) {
      VU_TRACE(TraceSource::UpdateDlg, "progress : %d  \n",
               static_cast<int>(m_BytesDone * 100 / fileSize));
    }
    if (!BootWriteFlash(m_hid, m_BlockBuffer, writeOffset, count, fileSize)) {
      VU_TRACE(TraceSource::UpdateDlg, "-----------");
      firmware_file.Close();
      return;
    }
    writeOffset += count;

    n = firmware_file.Seek(region_start + writeOffset)
            ? firmware_file.Read(m_BlockBuffer, kBlockBytes)
            : -1;
    if (n < 0) {
      m_UpdateOutcome = UpdateOutcome::FileUnreadable;
      firmware_file.Close();
      return;
    }
    m_BytesDone += static_cast<uint32_t>(n);
    const uint32_t percent = m_BytesDone * 100 / fileSize;
    progress_bar->SetPos(static_cast<int>(percent));
    VU_TRACE(TraceSource::UpdateDlg, "progress : %d  \n", static_cast<int>(percent));
    VU_TRACE(TraceSource::UpdateDlg, "writeOffset : %d---fileSize : %d  \n",
             static_cast<int>(writeOffset), static_cast<int>(fileSize));
  } while (writeOffset < fileSize);

  if (!BootTransact(m_hid, static_cast<uint8_t>(CMD_WRITE_FINISH), nullptr, 0, 0, 0, nullptr, 0,
                    0)) {
    firmware_file.Close();
    VU_TRACE(TraceSource::UpdateDlg, "-ResetGamepad");
    m_UpdateOutcome = UpdateOutcome::FinishFailed;
    return;
  }

  CrcList crc_list;
  crc_list.offset = 0 << 12;
  crc_list.length = kCrcRangeBytes;
  crc_list.checksum = cal_sum_data.checksum;
  crc_list.checksum_len = cal_sum_data.checksum_len;
  uint8_t crc_data[20];
  crc_list.Store(crc_data);
  uint8_t crc_reply[2] = {};
  if (!BootTransact(m_hid, static_cast<uint8_t>(CMD_CHECK_CRC), crc_data, 20, 0, 20, crc_reply, 2,
                    0)) {
    m_UpdateOutcome = UpdateOutcome::CrcCheckFailed;
    firmware_file.Close();
    return;
  }
  const uint16_t crc = LoadLe16(crc_reply);

  // Cleared first, so an image shorter than the range compares zeros, never
  // the bytes of an earlier update.
  std::memset(crc_buffer, 0, sizeof crc_buffer);
  if (!firmware_file.Seek(region_start + crc_list.offset) ||
      firmware_file.Read(crc_buffer, kCrcRangeBytes) < 0) {
    m_UpdateOutcome = UpdateOutcome::FileUnreadable;
    firmware_file.Close();
    return;
  }
  const uint16_t file_crc = Crc16(crc_buffer, static_cast<int>(kCrcRangeBytes));
  if (crc != file_crc) {
    VU_TRACE(TraceSource::UpdateDlg, "crc != file_crc \n");
    m_UpdateOutcome = UpdateOutcome::CrcMismatch;
    firmware_file.Close();
    return;
  }
  firmware_file.Close();
  m_UpdateOutcome = UpdateOutcome::Succeeded;

  BootReset(m_hid);
  progress_bar->SetPos(0);
  const std::u16string msg = FormatSuccessMessage(GetLangString(kTextUpgraded));
  ShowMessage(msg, MessageBoxButtons::Ok);
  done_label->ShowWindow(true);
  update_button->EnableWindow(false);
  VU_TRACE(TraceSource::UpdateDlg, "-ResetGamepad");
}
