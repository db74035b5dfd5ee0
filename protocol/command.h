// The 64-byte command report of both receiver modes, its CRC-16, the
// four builders that send a command.
#pragma once

#include <cstdint>

class CHid;

inline constexpr uint32_t kCommandReportSize = 64;
inline constexpr uint32_t kCommandHeaderOffset = 1;
inline constexpr uint32_t kCommandDataOffset = 17;
inline constexpr uint32_t kMaxCommandData = 46;
inline constexpr uint8_t kAppCommandType = 4;
inline constexpr uint8_t kBootCommandType = 5;

// The 16-byte header of a command, as it lies from byte 1 of the payload
// (and from byte 2 of a reply report). Little-endian on the wire.
struct CommandHeader {
  uint16_t cmd = 0;
  uint16_t cmd_params = 0;
  uint32_t len = 0;
  uint32_t size = 0;
  uint32_t address = 0;

  void Store(uint8_t* at) const;
  static CommandHeader Load(const uint8_t* at);
};

// The 64-byte payload: type byte, header, 46 data bytes, one zero byte.
struct CommandReport {
  uint8_t bytes[kCommandReportSize] = {};
};

// Where the reply data starts in CHid::m_ReplyReport.
inline constexpr uint32_t kReplyDataOffset = 18;

// Builders. Each returns the CHid write result: non-zero when written.
int SendAppCommand(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address,
                   uint32_t size, uint16_t cmd, uint16_t cmd_params);
int SendBootCommand(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address,
                    uint32_t size, uint16_t cmd, uint16_t cmd_params);
int SendBootCommandCrc(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address,
                       uint32_t size, uint16_t cmd, uint16_t cmd_params);
int SendBootDataCrc(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address,
                    uint32_t size, uint16_t cmd, uint16_t cmd_params);

// CRC-16/MODBUS; a count of 0 or less gives 0xFFFF.
uint16_t Crc16(const uint8_t* bytes, int count);

// One trace line "%02X " per byte, then a lone "\n" line.
void TraceHex(const uint8_t* bytes, uint16_t count);

// Little-endian helpers shared by the protocol, the firmware file and the
// simulated receiver.
inline uint16_t LoadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
