/*
 * Takes a receiver from detection to a checked firmware write over one HID connection. Probing
 * fills in the kind and version that later steps use. WriteFirmware speaks boot loader commands,
 * so a receiver in application mode has to be switched first. SelectFirmware reads the chosen file
 * into memory, and the write works from that parsed copy, not from the file. A step that fails in
 * either leaves its cause in failure_, which FailureText turns into one line.
 */
#include "firmware/receiver_session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "diag/trace.h"
#include "platform/readable_file.h"
#include "protocol/command.h"
#include "res/messages.h"

namespace {
constexpr uint32_t kBlockBytes = kMaxCommandData;  // 46
}  // namespace

ReceiverSession::ReceiverSession(HidPlatform& platform) : hid_(platform) {}

// Call this right where a step fails, before further traffic: it takes the connection's answer
// code and error text as they stand at that moment. It leaves the other fields alone, so callers
// add block numbers or the restart flag afterwards.
UpdateOutcome ReceiverSession::Fail(UpdateOutcome outcome) {
  failure_.outcome = outcome;
  failure_.read_code = hid_.AnswerCode();
  failure_.system_error = hid_.LastErrorText();
  return outcome;
}

UpdateOutcome ReceiverSession::Refuse(FileVerdict verdict) {
  failure_.file = verdict;
  return Fail(UpdateOutcome::FileRefused);
}

bool ReceiverSession::Find() { return hid_.Connect() != 0; }

std::u16string ReceiverSession::DeniedReceiver() {
  // Application mode is asked first, so its path wins when both modes have a denied interface. An
  // empty string means there is none.
  for (uint16_t product : {kAppModeProductId, kBootModeProductId}) {
    const std::vector<std::u16string> paths =
        hid_.Platform().DeniedInterfaces(kReceiverVendorId, product);
    if (!paths.empty()) return paths.front();
  }
  return {};
}

ProbeResult ReceiverSession::ProbeAt(std::u16string path, DevInfo ids) {
  hid_.SetDevice(std::move(path), ids);
  return Probe();
}

ProbeResult ReceiverSession::Probe() {
  // Cleared first so that a probe that fails early does not show the product code of an earlier
  // one. The code is then kept even for an unsupported receiver, while the kind changes only for a
  // supported one.
  probed_product_ = 0;
  const DevInfo ids = hid_.Ids();
  VU_TRACE(TraceSource::UpdateDlg, "dev_info_ptr vid 0x%x  pid 0x%x\n", ids.vid, ids.pid);
  if (ids.vid != kReceiverVendorId) return ProbeResult::NotReceiver;

  if (ids.pid == kAppModeProductId) {
    if (!hid_.OpenChannels()) return ProbeResult::CannotOpen;
    uint8_t temp[8] = {};
    if (!AppGetPID(hid_, temp, 8)) return ProbeResult::NoAnswer;
    const uint16_t dev_pid = static_cast<uint16_t>(LoadLe32(temp) & 0xFFFF);
    probed_product_ = dev_pid;
    const uint32_t version = LoadLe32(temp + 4);
    // Stored before the kind is checked, so an unsupported receiver's version replaces the earlier
    // one too. The boot branch below leaves app_version alone, so a version read before the switch
    // is still there to confirm against.
    state_.app_version = FirmwareVersion::OfReceiver(version).Word();
    VU_TRACE(TraceSource::UpdateDlg, "Get_Version dev_pid 0x%x  app_version 0x%x\n", dev_pid,
             version);
    const uint16_t kind = KindForProductCode(dev_pid);
    if (kind == 0) return ProbeResult::AppUnsupported;
    state_.device_kind = kind;
    return ProbeResult::AppReady;
  }

  if (ids.pid == kBootModeProductId) {
    if (!hid_.OpenChannels()) return ProbeResult::CannotOpen;
    uint8_t reply[2] = {};
    if (!BootGetPID(hid_, reply, 2)) return ProbeResult::NoAnswer;
    probed_product_ = LoadLe16(reply);
    const uint16_t kind = KindForProductCode(probed_product_);
    if (kind == 0) return ProbeResult::BootUnsupported;
    state_.device_kind = kind;
    return ProbeResult::BootReady;
  }
  return ProbeResult::NotReceiver;
}

bool ReceiverSession::SwitchToBootLoader() {
  return SendAppCommand(hid_, nullptr, 0, 0, 0, CMD_ENTER_BOOT, 0) != 0;
}

// Goes from the user's choice to a parsed image, stopping at the first problem. *image is replaced
// once the file has been opened, even if a later check refuses it, so only a Succeeded result
// makes it fit to write.
UpdateOutcome ReceiverSession::SelectFirmware(FileSource& files, UpdateListener& listener,
                                              uint16_t product_code, FirmwareImage* image) {
  failure_ = UpdateFailure{};
  const std::optional<std::u16string> chosen = listener.ChooseFile();
  if (!chosen) return Fail(UpdateOutcome::NoFileChosen);
  firmware_path_ = *chosen;

  std::unique_ptr<ReadableFile> file = files.OpenForReading(firmware_path_);
  if (file == nullptr) return Fail(UpdateOutcome::FileUnreadable);
  FirmwareRead read = ReadFirmware(*file, std::nullopt);
  // The bytes are in memory now, so the file is released before the listener shows or asks
  // anything.
  file.reset();
  *image = std::move(read.image);
  // Only this file's bytes make the header: nothing of an earlier one's.
  header_ = image->Header();
  // Tested before the header, because an image left empty by a read error has no header either and
  // would be reported as too short.
  if (!read.read_ok) {
    listener.ShowFileProblem(kFileUnreadableText);
    return Fail(UpdateOutcome::FileUnreadable);
  }
  if (!image->HasHeader()) {
    listener.ShowFileProblem(FileProblemText(FileVerdict::TooShortForHeader));
    return Refuse(FileVerdict::TooShortForHeader);
  }
  if (!image->IsFor(product_code)) {
    listener.ShowFileProblem(kTypeErrorText);
    return Fail(UpdateOutcome::WrongType);
  }
  // app_version is still VERSION_NONE if no application-mode answer was read in this session.
  if (!listener.ConfirmVersions(header_.version, state_.app_version)) {
    TraceRaw(u"MessageBox == IDCANCEL\n");
    return Fail(UpdateOutcome::Declined);
  }
  return UpdateOutcome::Succeeded;
}

UpdateOutcome ReceiverSession::WriteFirmware(const FirmwareImage& image, UpdateListener& listener) {
  failure_ = UpdateFailure{};
  listener.OnStage(UpdateStage::Preparing);
  if (!hid_.OpenChannels()) return Fail(UpdateOutcome::ChannelsFailed);

  const FirmwareHeader& header = image.Header();
  const uint32_t end = header.image_end;
  listener.OnStage(UpdateStage::ZoneQuery);
  DropQueuedReplies(hid_);
  uint8_t boot_h_init[16] = {};
  if (!BootTransact(hid_, static_cast<uint8_t>(CMD_GET_ZONE_INFO), nullptr, 0, 0, 0, boot_h_init,
                    16, 0)) {
    return Fail(UpdateOutcome::ZoneQueryFailed);
  }
  // An end of 0 fails for every zone, so it is refused before the reply is even decoded.
  if (end == 0) return Refuse(FileVerdict::NoImage);

  const BootHInit zone = BootHInit::Load(boot_h_init);
  const uint32_t appZoneAddr = zone.appZoneAddr;
  const uint32_t eraseUnitSize = zone.eraseUnitSize;
  VU_TRACE(TraceSource::UpdateDlg, "appZoneAddr 0x%x eraseUnitSize 0x%x\r\n", appZoneAddr,
           eraseUnitSize);

  // Nothing is erased for a region that could never be written and verified
  // whole: empty (or wrapping), shorter than the CRC check, too large to
  // hold, or past the end of the file.
  const FileVerdict bounds = image.Check(appZoneAddr);
  if (bounds != FileVerdict::Ok) {
    // A file refused for this zone alone: nothing is erased, and the
    // receiver is sent back to its firmware before anyone is told. One the
    // file alone refuses waits in the boot loader for another file.
    const bool for_zone = image.Check(std::nullopt) == FileVerdict::Ok;
    // With image_end 0x3000 and a zone at 0x2800 only 2048 bytes remain, too few for the CRC
    // check. Without a zone the same file passes with 12288, so the zone is the reason and the
    // receiver is restarted.
    if (for_zone) BootReset(hid_);
    listener.ShowFileProblem(FileProblemText(bounds));
    Refuse(bounds);
    // Set after Refuse, which fills in the rest of failure_.
    failure_.restarted = for_zone;
    return UpdateOutcome::FileRefused;
  }
  const std::span<const uint8_t> region = image.Region(appZoneAddr);
  // The bounds check has put the size between 4096 bytes and 16 MiB, so the cast loses nothing and
  // the divisions by fileSize below cannot be by zero.
  const uint32_t fileSize = static_cast<uint32_t>(region.size());

  // The last stop before the erase: nothing is lost yet (no block counted).
  if (listener.StopRequested()) return Fail(UpdateOutcome::Stopped);
  listener.OnStage(UpdateStage::Erasing);
  // From here until the end of the method a failure returns without BootReset, as the old firmware
  // may already be gone.
  if (!BootErase(hid_, 0, fileSize, erase_wait_limit_ms)) return Fail(UpdateOutcome::EraseFailed);

  // The sum, the blocks and the CRC all come from the bytes read before.
  const CalSumData cal_sum_data = SumImage(region.data(), fileSize);
  VU_TRACE(TraceSource::UpdateDlg, "checksum 0x%x  checksum_len 0x%x\n", cal_sum_data.checksum,
           cal_sum_data.checksum_len);

  listener.OnStage(UpdateStage::Writing);
  uint32_t writeOffset = 0;
  bytes_done_ = 0;
  listener.OnProgress(static_cast<int>(bytes_done_ * 100 / fileSize));
  // Rounds up: 5000 bytes make 109 blocks, 108 of 46 bytes and a last one of 32.
  const uint32_t blocks = (fileSize + kBlockBytes - 1) / kBlockBytes;
  uint32_t block = 0;
  do {
    // The last block ends at image_end: bytes after it are never sent.
    // Between blocks is the one place a stop leaves the receiver able to
    // take the update again from the start.
    if (listener.StopRequested()) {
      // block has not been raised for the coming block yet, so it is the number of blocks already
      // written.
      Fail(UpdateOutcome::Stopped);
      failure_.block = block;
      failure_.blocks = blocks;
      return UpdateOutcome::Stopped;
    }
    const uint32_t count = std::min(kBlockBytes, fileSize - writeOffset);
    std::memcpy(block_buffer_, region.data() + writeOffset, count);
    // Raised before the write, so a failure names the block being written, counting from 1.
    ++block;
    if (count == 16) {
      VU_TRACE(TraceSource::UpdateDlg, "progress : %d  \n",
               static_cast<int>(bytes_done_ * 100 / fileSize));
    }
    if (!BootWriteFlash(hid_, block_buffer_, writeOffset, count, fileSize)) {
      VU_TRACE(TraceSource::UpdateDlg, "-----------");
      Fail(UpdateOutcome::WriteFailed);
      failure_.block = block;
      failure_.blocks = blocks;
      return UpdateOutcome::WriteFailed;
    }
    writeOffset += count;

    // The bar counts the size of the block that follows, as the progress
    // always has: it stops one block short of 100 before it is reset.
    bytes_done_ += std::min(kBlockBytes, fileSize - writeOffset);
    // The product stays within 32 bits, since 16 MiB times 100 is about 1.68 billion. For 5000
    // bytes the last value is 4954 * 100 / 5000, which is 99.
    const uint32_t percent = bytes_done_ * 100 / fileSize;
    listener.OnProgress(static_cast<int>(percent));
    VU_TRACE(TraceSource::UpdateDlg, "progress : %d  \n", static_cast<int>(percent));
    VU_TRACE(TraceSource::UpdateDlg, "writeOffset : %d---fileSize : %d  \n",
             static_cast<int>(writeOffset), static_cast<int>(fileSize));
  } while (writeOffset < fileSize);

  listener.OnStage(UpdateStage::Finishing);
  if (!BootTransact(hid_, static_cast<uint8_t>(CMD_WRITE_FINISH), nullptr, 0, 0, 0, nullptr, 0,
                    0)) {
    VU_TRACE(TraceSource::UpdateDlg, "-ResetGamepad");
    return Fail(UpdateOutcome::FinishFailed);
  }

  listener.OnStage(UpdateStage::CrcCheck);
  CrcList crc_list;
  crc_list.offset = 0 << 12;
  crc_list.length = kCrcRangeBytes;
  // The two checks cover different ranges: the word sum spans the whole region, the CRC only its
  // first 4096 bytes.
  crc_list.checksum = cal_sum_data.checksum;
  crc_list.checksum_len = cal_sum_data.checksum_len;
  uint8_t crc_data[20];
  crc_list.Store(crc_data);
  uint8_t crc_reply[2] = {};
  if (!BootTransact(hid_, static_cast<uint8_t>(CMD_CHECK_CRC), crc_data, 20, 0, 20, crc_reply, 2,
                    0)) {
    return Fail(UpdateOutcome::CrcCheckFailed);
  }
  const uint16_t crc = LoadLe16(crc_reply);
  // Reads 4096 bytes of the region with no length test of its own; the bounds check before the
  // erase guarantees they are there.
  const uint16_t file_crc =
      Crc16(region.data() + crc_list.offset, static_cast<int>(kCrcRangeBytes));
  if (crc != file_crc) {
    VU_TRACE(TraceSource::UpdateDlg, "crc != file_crc \n");
    return Fail(UpdateOutcome::CrcMismatch);
  }
  // Set directly, not through Fail, which would also record an answer code and error text for a
  // run that worked.
  failure_.outcome = UpdateOutcome::Succeeded;

  listener.OnStage(UpdateStage::Restarting);
  // Reached only once the CRCs match, so an image that failed the check is not started from here.
  // The call's result does not change the outcome.
  BootReset(hid_);
  listener.OnSucceeded();
  VU_TRACE(TraceSource::UpdateDlg, "-ResetGamepad");
  return UpdateOutcome::Succeeded;
}

namespace {

// What the receiver did in the transaction that failed, from its last read,
// when the system said nothing; null where it tells nothing.
const char* AnswerText(const UpdateFailure& failure) {
  // Only these outcomes come from a command exchange with the receiver. For the others the last
  // read code would describe some earlier, unrelated read.
  switch (failure.outcome) {
    case UpdateOutcome::ZoneQueryFailed:
    case UpdateOutcome::EraseFailed:
    case UpdateOutcome::WriteFailed:
    case UpdateOutcome::FinishFailed:
    case UpdateOutcome::CrcCheckFailed:
      break;
    default:
      return nullptr;
  }
  switch (failure.read_code) {
    // The transaction failed although the read itself worked, so the reply must have been the
    // wrong one.
    case kReadOk: return Tr("it replied, but not with the answer asked for");
    case kReadTimeout: return Tr("no reply came");
    case kReadNotOpen: return Tr("its read channel is not open");
    default: return Tr("the read failed");
  }
}

}  // namespace

// Puts the outcome first and the cause in brackets, preferring the system's error text to the
// receiver's answer. A write that timed out on its third block ends in "(block 3 of 109: no reply
// came)".
std::string FailureText(const UpdateFailure& failure) {
  std::string text = failure.outcome == UpdateOutcome::FileRefused
                         ? DescribeFileVerdict(failure.file)
                         : DescribeUpdateOutcome(failure.outcome);
  // Handled before the cause is looked up: a stop was asked for, so no system error belongs beside
  // it.
  if (failure.outcome == UpdateOutcome::Stopped) {
    return TrFormat("%s (after block %u of %u)", text.c_str(),
                    static_cast<unsigned>(failure.block), static_cast<unsigned>(failure.blocks));
  }
  const char* answer = AnswerText(failure);
  const std::string cause =
      !failure.system_error.empty() ? failure.system_error : answer != nullptr ? answer : "";
  const bool block = failure.outcome == UpdateOutcome::WriteFailed && failure.blocks != 0;
  if (block && !cause.empty()) {
    return TrFormat("%s (block %u of %u: %s)", text.c_str(), static_cast<unsigned>(failure.block),
                    static_cast<unsigned>(failure.blocks), cause.c_str());
  }
  if (block) {
    return TrFormat("%s (block %u of %u)", text.c_str(), static_cast<unsigned>(failure.block),
                    static_cast<unsigned>(failure.blocks));
  }
  if (!cause.empty()) return TrFormat("%s (%s)", text.c_str(), cause.c_str());
  return text;
}
