// The receiver's wire facts: its IDs, the layout of the command report and of
// the data some commands carry, the command codes, CRC-16 and the
// little-endian helpers. Both sides of the wire use them: the connection and
// the protocol on the host, the simulated receiver on the device's side. They
// sit below every other folder and include nothing of the project, so the
// simulated receiver needs neither the connection nor the protocol.
#pragma once

#include <cstdint>

// The receiver's USB IDs: the product ID tells the mode it runs in.
inline constexpr uint16_t kReceiverVendorId = 0x3A7C;
inline constexpr uint16_t kAppModeProductId = 0x3109;
inline constexpr uint16_t kBootModeProductId = 0x3208;
// Whether an interface with these IDs is the receiver, in either mode.
inline constexpr bool IsReceiverIds(uint16_t vendor_id, uint16_t product_id) {
  return vendor_id == kReceiverVendorId &&
         (product_id == kAppModeProductId || product_id == kBootModeProductId);
}

// The 64-byte command payload: type byte, header, 46 data bytes, one zero
// byte. The type byte tells the mode the command is meant for.
inline constexpr uint32_t kCommandReportSize = 64;
inline constexpr uint32_t kCommandHeaderOffset = 1;
inline constexpr uint32_t kCommandDataOffset = 17;
inline constexpr uint32_t kMaxCommandData = 46;
inline constexpr uint8_t kAppCommandType = 4;
inline constexpr uint8_t kBootCommandType = 5;

// A reply report, leading byte first (0 in boot mode, the report ID in
// application mode): the type byte, the command header from byte 2, the
// reply data from byte 18.
inline constexpr uint32_t kReplyDataOffset = 18;
inline constexpr uint8_t kAppReplyReportId = 2;

inline constexpr uint16_t CMD_ENTER_BOOT = 12;
inline constexpr uint16_t CMD_APP_GET_PID = 257;
inline constexpr uint16_t CMD_BOOT_GET_PID = 8;
inline constexpr uint16_t CMD_GET_ZONE_INFO = 193;
inline constexpr uint16_t CMD_ERASE = 4;
inline constexpr uint16_t CMD_WRITE_FLASH = 3;
inline constexpr uint16_t CMD_WRITE_FINISH = 194;
inline constexpr uint16_t CMD_CHECK_CRC = 195;
inline constexpr uint16_t CMD_RESET = 7;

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

// The reply data of CMD_GET_ZONE_INFO, as the update keeps it.
struct BootHInit {
  uint32_t appZoneAddr = 0;
  uint32_t eraseUnitSize = 0;
  static BootHInit Load(const uint8_t (&bytes)[16]);
};

// The 20 data bytes of CMD_CHECK_CRC: five little-endian words.
struct CrcList {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t checksum = 0;
  uint32_t checksum_len = 0;
  void Store(uint8_t (&bytes)[20]) const;
  static CrcList Load(const uint8_t* bytes);
};

// CRC-16/MODBUS; a count of 0 or less gives 0xFFFF.
uint16_t Crc16(const uint8_t* bytes, int count);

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
