/*
 * Builds a command report in a local buffer and hands it to CHid for writing. The four public
 * builders differ only in the arguments they fix for one shared routine: type byte, checksum,
 * trace and write call. That routine places the data first, then the checksum over it, then the
 * header, and returns the write's result unchanged.
 */
#include "protocol/command.h"

#include <cstring>

#include "diag/trace.h"
#include "hid/hid.h"

void TraceHex(const uint8_t* bytes, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) VU_TRACE(TraceSource::UpdateDlg, "%02X ", bytes[i]);
  VU_TRACE(TraceSource::UpdateDlg, "\n");
}

namespace {

enum class Wire { App, Boot, BootRaw };

int Send(CHid& hid, uint8_t type, bool with_crc, bool dump, Wire wire, const uint8_t* data,
         uint32_t len, uint32_t address, uint32_t size, uint16_t cmd, uint16_t cmd_params) {
  CommandReport payload;
  uint8_t* buffer = payload.bytes;
  buffer[0] = type;
  // Clamped before the header is filled, so the length sent matches the bytes copied; size keeps
  // the caller's value.
  if (len > kMaxCommandData) len = kMaxCommandData;
  CommandHeader header;
  header.cmd = cmd;
  header.cmd_params = cmd_params;
  header.len = len;
  header.size = size;
  header.address = address;
  uint32_t n = 0;
  // With null data the header still carries len, though no data bytes follow: GetPid passes its
  // reply size this way.
  if (data != nullptr) {
    std::memcpy(buffer + kCommandDataOffset, data, len);
    n = len;
  }
  if (with_crc) {
    const uint16_t c = Crc16(buffer + kCommandDataOffset, static_cast<int>(n));
    // The CRC takes the upper half of the length field: 4 bytes with CRC 0xBEEF give 0xBEEF0004.
    // This must precede Store, which writes the header into the report.
    header.len = (static_cast<uint32_t>(c) << 16) | (header.len & 0xFFFF);
  }
  header.Store(buffer + kCommandHeaderOffset);
  if (dump) TraceHex(buffer, static_cast<uint16_t>(kCommandDataOffset + n));
  switch (wire) {
    case Wire::App:
      return hid.WriteAppReport(buffer, static_cast<uint8_t>(kCommandReportSize));
    case Wire::Boot:
      // Only this path sends a length that varies with the data; the other two pass the full
      // report size.
      return hid.WriteReport(buffer, static_cast<uint8_t>(kCommandDataOffset + n));
    case Wire::BootRaw:
      return hid.WriteRawReport(buffer, 0, static_cast<uint8_t>(kCommandReportSize));
  }
  return 0;
}

}  // namespace

int SendAppCommand(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address, uint32_t size,
                   uint16_t cmd, uint16_t cmd_params) {
  return Send(hid, kAppCommandType, false, true, Wire::App, data, len, address, size, cmd,
              cmd_params);
}

int SendBootCommand(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address, uint32_t size,
                    uint16_t cmd, uint16_t cmd_params) {
  return Send(hid, kBootCommandType, false, true, Wire::Boot, data, len, address, size, cmd,
              cmd_params);
}

int SendBootCommandCrc(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address,
                       uint32_t size, uint16_t cmd, uint16_t cmd_params) {
  return Send(hid, kBootCommandType, true, false, Wire::Boot, data, len, address, size, cmd,
              cmd_params);
}

int SendBootDataCrc(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address, uint32_t size,
                    uint16_t cmd, uint16_t cmd_params) {
  return Send(hid, kBootCommandType, true, false, Wire::BootRaw, data, len, address, size, cmd,
              cmd_params);
}
