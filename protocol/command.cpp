#include "protocol/command.h"

#include <cstring>

#include "diag/trace.h"
#include "hid/hid.h"


void CommandHeader::Store(uint8_t* at) const {
  StoreLe16(at + 0, cmd);
  StoreLe16(at + 2, cmd_params);
  StoreLe32(at + 4, len);
  StoreLe32(at + 8, size);
  StoreLe32(at + 12, address);
}

CommandHeader CommandHeader::Load(const uint8_t* at) {
  CommandHeader h;
  h.cmd = LoadLe16(at + 0);
  h.cmd_params = LoadLe16(at + 2);
  h.len = LoadLe32(at + 4);
  h.size = LoadLe32(at + 8);
  h.address = LoadLe32(at + 12);
  return h;
}

uint16_t Crc16(const uint8_t* bytes, int count) {
  static constexpr uint16_t kTable[2] = {0x0000, 0xA001};
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < count; ++i) {
    uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc >> 1) ^ kTable[(crc ^ byte) & 1]);
      byte = static_cast<uint8_t>(byte >> 1);
    }
  }
  return crc;
}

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
  if (len > kMaxCommandData) len = kMaxCommandData;
  CommandHeader header;
  header.cmd = cmd;
  header.cmd_params = cmd_params;
  header.len = len;
  header.size = size;
  header.address = address;
  uint32_t n = 0;
  if (data != nullptr) {
    std::memcpy(buffer + kCommandDataOffset, data, len);
    n = len;
  }
  if (with_crc) {
    const uint16_t c = Crc16(buffer + kCommandDataOffset, static_cast<int>(n));
    header.len = (static_cast<uint32_t>(c) << 16) | (header.len & 0xFFFF);
  }
  header.Store(buffer + kCommandHeaderOffset);
  if (dump) TraceHex(buffer, static_cast<uint16_t>(kCommandDataOffset + n));
  switch (wire) {
    case Wire::App:
      return hid.WriteAppReport(buffer, static_cast<uint8_t>(kCommandReportSize));
    case Wire::Boot:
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
