// Command codes and the request/reply transactions with their retries,
// re-sends and acceptance tests.
#pragma once

#include <cstdint>

class CHid;

inline constexpr uint16_t CMD_ENTER_BOOT = 12;
inline constexpr uint16_t CMD_APP_GET_PID = 257;
inline constexpr uint16_t CMD_BOOT_GET_PID = 8;
inline constexpr uint16_t CMD_GET_ZONE_INFO = 193;
inline constexpr uint16_t CMD_ERASE = 4;
inline constexpr uint16_t CMD_WRITE_FLASH = 3;
inline constexpr uint16_t CMD_WRITE_FINISH = 194;
inline constexpr uint16_t CMD_CHECK_CRC = 195;
inline constexpr uint16_t CMD_RESET = 7;

inline constexpr uint8_t kAppReplyReportId = 2;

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

// How long BootErase waits for the answer to CMD_ERASE. A receiver erases
// its application zone page by page; even a large zone of slow pages takes a
// few seconds, so 20 s is generous for a good erase and still ends a silent
// or removed receiver's update in a time a user will wait out.
inline constexpr uint32_t kBootEraseWaitLimitMs = 20000;

int AppGetPID(CHid& hid, uint8_t* out, uint32_t n);
int BootGetPID(CHid& hid, uint8_t* out, uint32_t n);
bool BootTransact(CHid& hid, uint8_t cmd, const uint8_t* data, uint32_t len, uint32_t address,
                  uint32_t size, uint8_t* out, uint32_t n, uint32_t wait_ms);
int BootErase(CHid& hid, uint32_t address, uint32_t size,
              uint32_t wait_limit_ms = kBootEraseWaitLimitMs);
int BootWriteFlash(CHid& hid, const uint8_t* data, uint32_t address, uint32_t len,
                   uint32_t size);
int BootReset(CHid& hid);
