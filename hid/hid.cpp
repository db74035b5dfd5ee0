/*
 * Keeps one connection to a receiver: a search supplies the interface path, two separate handles
 * on that path carry the writes and reads, and a notification registration runs beside them. A
 * search only records the path and IDs, so the channels must be opened afterwards before any
 * report can move. Writes prepend a leading byte and then start a new reply period, while the
 * reads funnel into one routine that records the result code. Those codes and the platform's error
 * text are shared state, overwritten by later operations, so a caller must fetch them before going
 * on.
 */
#include "hid/hid.h"

#include <cstring>

#include "diag/trace.h"
#include "platform/interface_search.h"

namespace {
// Payload limit without the leading byte: 64 data bytes plus that byte fill the 65-byte output
// buffer exactly. Raising it would overrun m_OutputReport.
constexpr uint8_t kMaxReportBytes = 64;

uint8_t ClampCount(uint8_t n) { return n > kMaxReportBytes ? kMaxReportBytes : n; }
}  // namespace

// Only a reference is kept, and the destructor still calls through it, so the platform must
// outlive this object.
CHid::CHid(HidPlatform& platform) : platform_(platform) {}

CHid::~CHid() {
  if (m_NotifyHandle != nullptr) platform_.UnregisterNotifications(m_NotifyHandle);
  if (m_WriteHandle != kInvalidHidHandle) {
    platform_.Close(m_WriteHandle);
    m_WriteHandle = kInvalidHidHandle;
  }
  if (m_ReadHandle != kInvalidHidHandle) {
    platform_.Close(m_ReadHandle);
    m_ReadHandle = kInvalidHidHandle;
  }
}

int CHid::FindDevice(HidHandle* handle) {
  *handle = kInvalidHidHandle;
  const bool found = ForEachOpenInterface(
      platform_, [&](const std::u16string& path, HidHandle h, const HidAttributes& HIDAttrib) {
        VU_TRACE(TraceSource::Hid, "HIDAttrib.VendorID------>:%x HIDAttrib.ProductID-> %x\n",
                 HIDAttrib.vendor_id, HIDAttrib.product_id);
        // Returning false moves the search on to the next interface; the path and IDs are stored
        // only after both tests pass, so a rejected device leaves the earlier match intact.
        if (!IsReceiverIds(HIDAttrib.vendor_id, HIDAttrib.product_id)) return false;
        if (filter_ && !filter_(path, HIDAttrib)) return false;
        m_DevicePath = path;
        TraceRaw(u"m_DevicePath:" + m_DevicePath + u"\n");
        m_DevInfo = DevInfo{HIDAttrib.vendor_id, HIDAttrib.product_id};
        *handle = h;
        return true;
      });
  return found ? 1 : 0;
}

int CHid::Connect() {
  HidHandle HidDevHandle = kInvalidHidHandle;
  int found = FindDevice(&HidDevHandle);
  if (m_NotifyRegistered == 0) {
    RegisterNotifications();
    // Set whatever the registration returned, so a failed attempt is not repeated by later calls.
    m_NotifyRegistered = 1;
  }
  if (found) {
    VU_TRACE(TraceSource::Hid, "My Device detected.\n");
    // The search handle only proves presence; OpenChannels opens its own handles from the stored
    // path.
    platform_.Close(HidDevHandle);
    return 1;
  }
  VU_TRACE(TraceSource::Hid, "My Device not detected.\n");
  return 0;
}

int CHid::RegisterNotifications() {
  m_NotifyHandle = platform_.RegisterNotifications(m_NotifyWindow);
  return m_NotifyHandle != nullptr ? 1 : 0;
}

int CHid::OpenChannels() {
  if (m_WriteHandle != kInvalidHidHandle) platform_.Close(m_WriteHandle);
  // Reset before reopening, so a failed open cannot leave a closed handle to be used or closed
  // again.
  m_WriteHandle = kInvalidHidHandle;
  if (m_ReadHandle != kInvalidHidHandle) platform_.Close(m_ReadHandle);
  m_ReadHandle = kInvalidHidHandle;

  m_WriteHandle = platform_.Open(m_DevicePath, kHidAccessWrite, kHidShareRead | kHidShareWrite,
                                 kHidOpenSynchronous);
  if (m_WriteHandle == kInvalidHidHandle) return OpenFailed();
  m_ReadHandle = platform_.Open(m_DevicePath, kHidAccessRead, kHidShareRead | kHidShareWrite,
                                kHidOpenOverlapped);
  if (m_ReadHandle == kInvalidHidHandle) return OpenFailed();
  SetReadTimeout(kChannelReadTimeoutMs);
  last_error_text_.clear();
  last_read_code_ = kReadOk;
  return 1;
}

int CHid::WriteReport(const uint8_t* data, uint8_t len) {
  len = ClampCount(len);
  m_OutputReport[0] = 0x00;
  for (uint8_t i = 0; i < len; ++i) m_OutputReport[1 + i] = data[i];
  if (m_WriteHandle == kInvalidHidHandle) return 0;
  // Sends all 65 bytes whatever len is: with len 3, bytes 1 to 3 are new.
  return Written(platform_.Write(m_WriteHandle, m_OutputReport, sizeof m_OutputReport));
}

int CHid::WriteAppReport(const uint8_t* data, uint8_t n) {
  n = ClampCount(n);
  m_OutputReport[0] = 0x81;
  for (uint8_t i = 0; i < n; ++i) m_OutputReport[1 + i] = data[i];
  if (m_WriteHandle == kInvalidHidHandle) return 0;
  return Written(platform_.Write(m_WriteHandle, m_OutputReport, n));
}

int CHid::WriteRawReport(const uint8_t* data, uint8_t first, uint8_t n) {
  n = ClampCount(n);
  uint8_t outbuffer[128] = {};
  outbuffer[0] = first;
  for (uint8_t i = 0; i < n; ++i) outbuffer[1 + i] = data[i];
  if (m_WriteHandle == kInvalidHidHandle) return 0;
  // The count includes the leading byte: n = 64 sends 65 bytes. The local buffer leaves
  // m_OutputReport untouched.
  return Written(platform_.Write(m_WriteHandle, outbuffer, static_cast<uint32_t>(n) + 1));
}

uint32_t CHid::Read(uint8_t* buf, uint8_t len, bool keep_report_id) {
  if (m_ReadHandle == kInvalidHidHandle) return last_read_code_ = kReadNotOpen;
  uint8_t inbuffer[128] = {};
  // The time-out in force when the read starts is the one it uses.
  const uint32_t timeout = m_ReadTimeout;
  const uint32_t code = platform_.ReadInput(m_ReadHandle, inbuffer, 65, timeout);
  last_read_code_ = code;
  // Latched until the next write, so a timeout after a good report does not erase the fact that
  // something came.
  replied_ = replied_ || code == kReadOk;
  if (code != kReadOk) {
    last_error_text_ = platform_.LastErrorText(m_ReadHandle);
    return code;
  }
  const uint8_t max = keep_report_id ? 65 : 64;
  if (len > max) len = max;
  // Without the ID, a len of 100 is cut to 64 and copies inbuffer bytes 1 to 64; with it, to 65
  // from byte 0.
  std::memcpy(buf, inbuffer + (keep_report_id ? 0 : 1), len);
  return kReadOk;
}

int CHid::OpenFailed() {
  // The system's reason, or none: never a reason left from an earlier failure.
  last_error_text_ = platform_.LastErrorText(kInvalidHidHandle);
  return 0;
}

int CHid::Written(bool ok) {
  // Cleared even when the write is refused, so an earlier exchange's report cannot count as an
  // answer to this one.
  replied_ = false;
  if (!ok) last_error_text_ = platform_.LastErrorText(m_WriteHandle);
  return ok ? 1 : 0;
}

uint32_t CHid::ReadReport(uint8_t* buf, uint8_t len) { return Read(buf, len, false); }

uint32_t CHid::ReadReportWithId(uint8_t* buf, uint8_t len) { return Read(buf, len, true); }

void CHid::SetReadTimeout(uint32_t ms) { m_ReadTimeout = ms; }

uint32_t CHid::ReadReply() { return Read(m_ReplyReport, sizeof m_ReplyReport, false); }

void CHid::KeepReply(const uint8_t (&report)[64]) {
  std::memcpy(m_ReplyReport, report, sizeof m_ReplyReport);
}
