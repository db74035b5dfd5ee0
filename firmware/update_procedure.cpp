// The update procedure, run on the update worker thread.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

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
static_assert(sizeof crc_buffer == kCrcRangeBytes);

enum class RegionCheck { Ok, Unreadable, TooShort, Changed };

// Reads the header and the whole region once, before anything is erased,
// into `region`: a file that cannot be written whole leaves the receiver as
// it is, and the update writes exactly these bytes, whatever happens to the
// file afterwards.
RegionCheck ReadRegion(Toolkit& toolkit, const std::u16string& path,
                       const FirmwareHeader& confirmed, uint64_t offset, uint32_t length,
                       std::vector<uint8_t>* region) {
  std::unique_ptr<ReadableFile> file = toolkit.OpenForReading(path);
  if (file == nullptr || !file->Seek(0)) return RegionCheck::Unreadable;
  uint8_t header[kFirmwareHeaderSize];
  const int64_t got = file->Read(header, kFirmwareHeaderSize);
  if (got < 0) return RegionCheck::Unreadable;
  if (got != kFirmwareHeaderSize || !(FirmwareHeader::Load(header) == confirmed)) {
    return RegionCheck::Changed;
  }
  if (!file->Seek(offset)) return RegionCheck::TooShort;
  region->assign(length, 0);
  for (uint32_t done = 0; done < length;) {
    const int64_t n = file->Read(region->data() + done, length - done);
    if (n < 0) return RegionCheck::Unreadable;
    if (n == 0) return RegionCheck::TooShort;
    done += static_cast<uint32_t>(n);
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

  // Nothing is erased for a region that could never be written and verified
  // whole: empty (or wrapping), shorter than the CRC check, too large to
  // hold, or past the end of the file.
  const ImageCheck bounds = CheckImageBounds(m_Header, UINT64_MAX, appZoneAddr);
  if (bounds != ImageCheck::Ok) {
    m_UpdateOutcome = OutcomeForImageCheck(bounds);
    ShowMessage(bounds == ImageCheck::NoImage               ? kNoImageText
                : bounds == ImageCheck::ShorterThanCrcRange ? kImageShortText
                                                            : kImageLargeText,
                MessageBoxButtons::Ok);
    return;
  }
  // File positions are taken in 64 bits so no offset wraps.
  const uint64_t region_start = uint64_t{kFirmwareHeaderSize} + appZoneAddr;
  std::vector<uint8_t> region;
  const RegionCheck check =
      ReadRegion(toolkit_, m_FirmwarePath, m_Header, region_start, fileSize, &region);
  if (check != RegionCheck::Ok) {
    m_UpdateOutcome = check == RegionCheck::Unreadable ? UpdateOutcome::FileUnreadable
                      : check == RegionCheck::TooShort ? UpdateOutcome::ImagePastEndOfFile
                                                       : UpdateOutcome::FileChanged;
    ShowMessage(RegionCheckText(check), MessageBoxButtons::Ok);
    return;
  }

  if (!BootErase(m_hid, 0, fileSize, m_EraseWaitLimitMs)) {
    m_UpdateOutcome = UpdateOutcome::EraseFailed;
    return;
  }

  // The sum, the blocks and the CRC all come from the bytes read above.
  const CalSumData cal_sum_data = SumImage(region.data(), fileSize);
  VU_TRACE(TraceSource::UpdateDlg, "checksum 0x%x  checksum_len 0x%x\n", cal_sum_data.checksum,
           cal_sum_data.checksum_len);

  uint32_t writeOffset = 0;
  m_BytesDone = 0;
  progress_bar->SetPos(static_cast<int>(m_BytesDone * 100 / fileSize));

  do {
    // The last block ends at image_end: bytes after it are never sent.
    const uint32_t count = std::min(kBlockBytes, fileSize - writeOffset);
    std::memcpy(m_BlockBuffer, region.data() + writeOffset, count);
    if (count == 16) {
      VU_TRACE(TraceSource::UpdateDlg, "progress : %d  \n",
               static_cast<int>(m_BytesDone * 100 / fileSize));
    }
    if (!BootWriteFlash(m_hid, m_BlockBuffer, writeOffset, count, fileSize)) {
      VU_TRACE(TraceSource::UpdateDlg, "-----------");
      m_UpdateOutcome = UpdateOutcome::WriteFailed;
      return;
    }
    writeOffset += count;

    // The bar counts the size of the block that follows, as the progress
    // always has: it stops one block short of 100 before it is reset.
    m_BytesDone += std::min(kBlockBytes, fileSize - writeOffset);
    const uint32_t percent = m_BytesDone * 100 / fileSize;
    progress_bar->SetPos(static_cast<int>(percent));
    VU_TRACE(TraceSource::UpdateDlg, "progress : %d  \n", static_cast<int>(percent));
    VU_TRACE(TraceSource::UpdateDlg, "writeOffset : %d---fileSize : %d  \n",
             static_cast<int>(writeOffset), static_cast<int>(fileSize));
  } while (writeOffset < fileSize);

  if (!BootTransact(m_hid, static_cast<uint8_t>(CMD_WRITE_FINISH), nullptr, 0, 0, 0, nullptr, 0,
                    0)) {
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
    return;
  }
  const uint16_t crc = LoadLe16(crc_reply);

  std::memcpy(crc_buffer, region.data() + crc_list.offset, kCrcRangeBytes);
  const uint16_t file_crc = Crc16(crc_buffer, static_cast<int>(kCrcRangeBytes));
  if (crc != file_crc) {
    VU_TRACE(TraceSource::UpdateDlg, "crc != file_crc \n");
    m_UpdateOutcome = UpdateOutcome::CrcMismatch;
    return;
  }
  m_UpdateOutcome = UpdateOutcome::Succeeded;

  BootReset(m_hid);
  progress_bar->SetPos(0);
  const std::u16string msg = FormatSuccessMessage(GetLangString(kTextUpgraded));
  ShowMessage(msg, MessageBoxButtons::Ok);
  done_label->ShowWindow(true);
  update_button->EnableWindow(false);
  VU_TRACE(TraceSource::UpdateDlg, "-ResetGamepad");
}
