/*
 * Converts command headers and reply data between structs and little-endian bytes at fixed
 * offsets, whatever the host's byte order, and computes the CRC one bit at a time. Callers passing
 * a bare pointer must supply 16 bytes for a header, 20 for a CrcList.
 */
#include "wire/receiver_wire.h"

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

BootHInit BootHInit::Load(const uint8_t (&bytes)[16]) {
  BootHInit b;
  b.appZoneAddr = LoadLe32(bytes + 0);
  // Bytes 4 to 11 are skipped.
  b.eraseUnitSize = LoadLe32(bytes + 12);
  return b;
}

void CrcList::Store(uint8_t (&bytes)[20]) const {
  StoreLe32(bytes + 0, offset);
  StoreLe32(bytes + 4, length);
  // This word has no field; Load ignores it, so checksum sits at byte 12.
  StoreLe32(bytes + 8, 0);
  StoreLe32(bytes + 12, checksum);
  StoreLe32(bytes + 16, checksum_len);
}

CrcList CrcList::Load(const uint8_t* bytes) {
  CrcList c;
  c.offset = LoadLe32(bytes + 0);
  c.length = LoadLe32(bytes + 4);
  c.checksum = LoadLe32(bytes + 12);
  c.checksum_len = LoadLe32(bytes + 16);
  return c;
}

uint16_t Crc16(const uint8_t* bytes, int count) {
  static constexpr uint16_t kTable[2] = {0x0000, 0xA001};
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < count; ++i) {
    uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      // Low bits go first: from 0xFFFF, a 0 bit gives 0x7FFF ^ 0xA001 = 0xDFFE, a 1 bit 0x7FFF.
      crc = static_cast<uint16_t>((crc >> 1) ^ kTable[(crc ^ byte) & 1]);
      byte = static_cast<uint8_t>(byte >> 1);
    }
  }
  return crc;
}
