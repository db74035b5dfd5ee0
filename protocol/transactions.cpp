#include "protocol/transactions.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "diag/trace.h"
#include "hid/hid.h"
#include "protocol/command.h"

namespace {

constexpr uint8_t kReplyBytes = 64;
constexpr int kPidReads = 5;
constexpr int kWriteFlashReads = 20;

uint16_t ReplyCmd(const CHid& hid) { return LoadLe16(hid.ReplyReport() + 2); }
uint16_t ReplyCmdParams(const CHid& hid) { return LoadLe16(hid.ReplyReport() + 4); }

// Leading byte 0 and type 5: a boot-mode reply at all.
bool IsBootReply(const CHid& hid) {
  return hid.ReplyReport()[0] == 0 && hid.ReplyReport()[1] == kBootCommandType;
}

bool BootReplyAnswers(const CHid& hid, uint16_t command) {
  return IsBootReply(hid) && ReplyCmd(hid) == 0 && ReplyCmdParams(hid) == command;
}

bool AppReplyAnswersGetPid(const CHid& hid) {
  return hid.ReplyReport()[0] == kAppReplyReportId && hid.ReplyReport()[1] == kAppCommandType &&
         ReplyCmd(hid) == 4 && ReplyCmdParams(hid) == CMD_APP_GET_PID;
}

void CopyReplyData(const CHid& hid, uint8_t* out, uint32_t n) {
  const uint32_t count = std::min<uint32_t>(n, kMaxCommandData);
  if (count > 0) std::memcpy(out, hid.ReplyReport() + kReplyDataOffset, count);
}

void TraceLongHeaderError(const CHid& hid) {
  VU_TRACE(TraceSource::UpdateDlg,
           "-------------------------------------------header_ptr cmd 0x%x cmd_params 0x%x "
           "----------------------------------- error\r\n",
           ReplyCmd(hid), ReplyCmdParams(hid));
  TraceHex(hid.ReplyReport(), kReplyBytes);
}

}  // namespace

namespace {

// The product-code query of either mode: one send, up to five reads, a
// re-send after every failed read; a reply for another command is taken
// without a re-send. In application mode the controller's own input
// reports share the interface: a report whose ID is not the reply's is no
// reply and no read of the five, but the query still ends within the time
// five reads would take.
int GetPid(CHid& hid, uint8_t* out, uint32_t n, bool app_mode) {
  auto send = [&] {
    if (app_mode) {
      SendAppCommand(hid, nullptr, n, 0, n, CMD_APP_GET_PID, 0);
    } else {
      SendBootCommand(hid, nullptr, n, 0, n, CMD_BOOT_GET_PID, 0);
    }
  };
  using Clock = std::chrono::steady_clock;
  const uint32_t timeout = hid.ReadTimeout();
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(uint64_t{timeout} * kPidReads);
  bool foreign_seen = false;
  send();
  for (int attempt = 0; attempt < kPidReads;) {
    uint32_t code;
    if (app_mode) {
      uint8_t report[kReplyBytes];
      // Once the controller's input has been skipped, no read goes past the
      // time five reads would take.
      if (foreign_seen) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        hid.SetReadTimeout(std::min<uint32_t>(timeout, static_cast<uint32_t>(left.count())));
      }
      code = hid.ReadReportWithId(report, kReplyBytes);
      hid.SetReadTimeout(timeout);
      // The controller's input: not a reply, so not kept as one.
      if (code == kReadOk && report[0] != kAppReplyReportId) {
        foreign_seen = true;
        continue;
      }
      if (code == kReadOk) hid.KeepReply(report);
    } else {
      code = hid.ReadReply();
    }
    ++attempt;
    if (code != kReadOk) {
      VU_TRACE(TraceSource::UpdateDlg, "recv() failed with error code 0x%x\n", code);
      send();
      continue;
    }
    if (app_mode) TraceHex(hid.ReplyReport(), kReplyBytes);
    if (app_mode ? AppReplyAnswersGetPid(hid) : BootReplyAnswers(hid, CMD_BOOT_GET_PID)) {
      CopyReplyData(hid, out, n);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int AppGetPID(CHid& hid, uint8_t* out, uint32_t n) {
  VU_TRACE(TraceSource::UpdateDlg, "AppGetPID len 0x%x\r\n", n);
  return GetPid(hid, out, n, true);
}

int BootGetPID(CHid& hid, uint8_t* out, uint32_t n) {
  VU_TRACE(TraceSource::UpdateDlg, "BootGetPID len 0x%x\r\n", n);
  return GetPid(hid, out, n, false);
}

bool BootTransact(CHid& hid, uint8_t cmd, const uint8_t* data, uint32_t len, uint32_t address,
                  uint32_t size, uint8_t* out, uint32_t n, uint32_t wait_ms) {
  SendBootCommand(hid, data, len, address, size, cmd, 0);
  if (wait_ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
  // A reply to another command (a late answer to an earlier query) is no
  // answer to this one: it is dropped, and the answer may still come within
  // the time one read waits.
  using Clock = std::chrono::steady_clock;
  const uint32_t timeout = hid.ReadTimeout();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    const uint32_t code = hid.ReadReply();
    hid.SetReadTimeout(timeout);
    if (code != kReadOk || !IsBootReply(hid)) return false;
    if (ReplyCmd(hid) == 0 && ReplyCmdParams(hid) == cmd) break;
    VU_TRACE(TraceSource::UpdateDlg,
             "---------header_ptr cmd 0x%x cmd_params 0x%x ---------- error\r\n", ReplyCmd(hid),
             ReplyCmdParams(hid));
    // Its own command refused is its answer.
    if (ReplyCmdParams(hid) == cmd) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    hid.SetReadTimeout(std::min<uint32_t>(timeout, static_cast<uint32_t>(left.count())));
  }
  if (out != nullptr) CopyReplyData(hid, out, n);
  return true;
}

void DropQueuedReplies(CHid& hid) {
  const uint32_t timeout = hid.ReadTimeout();
  hid.SetReadTimeout(0);
  // Bounded by what is queued: a read that finds nothing ends it at once.
  while (hid.ReadReply() == kReadOk) {
  }
  hid.SetReadTimeout(timeout);
}

int BootErase(CHid& hid, uint32_t address, uint32_t size, uint32_t wait_limit_ms) {
  if (SendBootCommandCrc(hid, nullptr, 0, address, size, CMD_ERASE, 0) == 0) return 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_limit_ms);
  do {
    const uint32_t code = hid.ReadReply();
    // Without a read channel no answer can ever come.
    if (code == kReadNotOpen) return 0;
    if (code == kReadOk && BootReplyAnswers(hid, CMD_ERASE)) return 1;
  } while (Clock::now() < deadline);
  return 0;
}

int BootWriteFlash(CHid& hid, const uint8_t* data, uint32_t address, uint32_t len, uint32_t size) {
  VU_TRACE(TraceSource::UpdateDlg, "BootWriteFlash 0x%x len 0x%x\r\n", address, len);
  SendBootDataCrc(hid, data, len, address, size, CMD_WRITE_FLASH, 0);
  for (int attempt = 0; attempt < kWriteFlashReads; ++attempt) {
    if (hid.ReadReply() != kReadOk || !IsBootReply(hid)) continue;
    if (ReplyCmd(hid) == 0 && ReplyCmdParams(hid) == CMD_WRITE_FLASH) return 1;
    TraceLongHeaderError(hid);
  }
  VU_TRACE(TraceSource::UpdateDlg,
           "-------------------------------------------BootWriteFlash 0x%x len 0x%x "
           "----------------------------------- error\r\n",
           address, len);
  return 0;
}

int BootReset(CHid& hid) {
  SendBootCommand(hid, nullptr, 0, 0, 0, CMD_RESET, 0);
  if (hid.ReadReply() != kReadOk || !IsBootReply(hid)) return 0;
  if (ReplyCmd(hid) == 0 && ReplyCmdParams(hid) == CMD_RESET) return 1;
  TraceLongHeaderError(hid);
  return 0;
}
