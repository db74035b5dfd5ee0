// CHid: the connection to the receiver. Finds it among the HID interfaces,
// registers the dialog's window for arrival and removal notifications, opens
// a write and a read channel, and moves single reports over them. Written
// once over the HidPlatform seam, so its algorithms are the same on every
// platform.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/hid_platform.h"
#include "wire/receiver_wire.h"

inline constexpr uint32_t kInitialReadTimeoutMs = 10;
inline constexpr uint32_t kChannelReadTimeoutMs = 200;

// Vendor and product ID of the receiver interface last matched by a search.
struct DevInfo {
  uint16_t vid = 0;
  uint16_t pid = 0;
};

class CHid {
 public:
  explicit CHid(HidPlatform& platform);
  virtual ~CHid();
  CHid(const CHid&) = delete;
  CHid& operator=(const CHid&) = delete;

  // 1 when a receiver is present, 0 otherwise. Registers the notifications
  // on the first call.
  int Connect();
  // 1 and an open handle (the caller's to close) on the first matching
  // interface; 0 and kInvalidHidHandle otherwise.
  int FindDevice(HidHandle* handle);
  // Which receivers a search may match: every one (null), or those the
  // filter takes, by interface path and attributes; the others are passed
  // over as if absent.
  using ReceiverFilter =
      std::function<bool(const std::u16string& path, const HidAttributes& attributes)>;
  void SetReceiverFilter(ReceiverFilter filter) { filter_ = std::move(filter); }
  int RegisterNotifications();
  // Opens a fresh write and read channel on m_DevicePath; 1 when both open.
  int OpenChannels();

  // Writes; the byte counts are 8-bit and at most 64.
  int WriteReport(const uint8_t* data, uint8_t len);
  int WriteAppReport(const uint8_t* data, uint8_t n);
  int WriteRawReport(const uint8_t* data, uint8_t first, uint8_t n);
  // Reads: kReadOk, kReadNotOpen, kReadTimeout or kReadWaitFailed; the
  // buffer is written only on kReadOk.
  uint32_t ReadReport(uint8_t* buf, uint8_t len);
  uint32_t ReadReportWithId(uint8_t* buf, uint8_t len);
  void SetReadTimeout(uint32_t ms);

  HidPlatform& Platform() { return platform_; }

  // The owner's window for arrival and removal notifications; set before
  // the first Connect, which registers them for it.
  void SetNotifyTarget(DeviceEventTarget* window) { m_NotifyWindow = window; }
  // The interface path of the receiver last matched by a search, kept when
  // a later search finds none. Set by hand to open a receiver found by
  // other means (a list of them).
  const std::u16string& DevicePath() const { return m_DevicePath; }
  void SetDevicePath(std::u16string path) { m_DevicePath = std::move(path); }
  // The same with the IDs it was listed with, as a search would have left
  // them.
  void SetDevice(std::u16string path, DevInfo ids) {
    m_DevicePath = std::move(path);
    m_DevInfo = ids;
  }
  // The IDs of the receiver last matched by a search; kept when a later
  // search finds none.
  DevInfo Ids() const { return m_DevInfo; }

  // The channels OpenChannels opened (kInvalidHidHandle while not open).
  HidHandle WriteHandle() const { return m_WriteHandle; }
  HidHandle ReadHandle() const { return m_ReadHandle; }
  uint32_t ReadTimeout() const { return m_ReadTimeout; }
  // Whether Connect has tried the registration, and what it got (null when
  // it failed or was never tried).
  bool RegistrationTried() const { return m_NotifyRegistered != 0; }
  NotifyHandle Registration() const { return m_NotifyHandle; }

  // The last reply read successfully (all zero before the first). Byte 0 is
  // the leading byte (0 in boot mode, the report ID 2 in application mode),
  // byte 1 the type, the command header from byte 2, reply data from byte 18.
  const uint8_t* ReplyReport() const { return m_ReplyReport; }
  // Reads one report into the reply (ReadReport's codes; the reply changes
  // only on kReadOk).
  uint32_t ReadReply();
  // Takes a report read by other means (ReadReportWithId) as the reply.
  void KeepReply(const uint8_t (&report)[64]);

  // The result of the last read (kReadOk, kReadNotOpen, kReadTimeout or
  // kReadWaitFailed), for a failure that must say what the receiver did.
  uint32_t LastReadCode() const { return last_read_code_; }
  // What the reads since the last output report found: kReadOk when any
  // report came (even one that was not the answer), else the last read's
  // result. A transaction's failure says by it whether the receiver replied.
  uint32_t AnswerCode() const { return replied_ ? kReadOk : last_read_code_; }
  // What the system said of the last failed open, write or read ("" when
  // it said nothing, as for a read that only timed out).
  const std::string& LastErrorText() const { return last_error_text_; }

 private:
  uint32_t Read(uint8_t* buf, uint8_t len, bool keep_report_id);
  // 1 for a write taken; keeps the system's word on one refused.
  int Written(bool ok);
  // 0, keeping the system's word on the open that failed.
  int OpenFailed();

  DevInfo m_DevInfo;
  // The output report buffer of WriteReport and WriteAppReport. It is never
  // cleared: bytes a write does not reach keep an earlier report's.
  uint8_t m_OutputReport[65] = {};
  uint8_t m_ReplyReport[64] = {};

  DeviceEventTarget* m_NotifyWindow = nullptr;
  HidHandle m_WriteHandle = kInvalidHidHandle;
  HidHandle m_ReadHandle = kInvalidHidHandle;
  std::u16string m_DevicePath;
  uint32_t m_ReadTimeout = kInitialReadTimeoutMs;
  uint32_t m_NotifyRegistered = 0;
  NotifyHandle m_NotifyHandle = nullptr;

  HidPlatform& platform_;
  ReceiverFilter filter_;
  uint32_t last_read_code_ = kReadOk;
  bool replied_ = false;  // a report was read since the last output report
  std::string last_error_text_;
};
