// The four builders that send a command report over CHid, and its trace.
// The report's layout and CRC-16 are wire facts (wire/receiver_wire.h),
// included here for the builders' users.
#pragma once

#include <cstdint>

#include "wire/receiver_wire.h"

class CHid;

// Builders. Each returns the CHid write result: non-zero when written.
int SendAppCommand(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address,
                   uint32_t size, uint16_t cmd, uint16_t cmd_params);
int SendBootCommand(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address,
                    uint32_t size, uint16_t cmd, uint16_t cmd_params);
int SendBootCommandCrc(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address,
                       uint32_t size, uint16_t cmd, uint16_t cmd_params);
int SendBootDataCrc(CHid& hid, const uint8_t* data, uint32_t len, uint32_t address,
                    uint32_t size, uint16_t cmd, uint16_t cmd_params);

// One trace line "%02X " per byte, then a lone "\n" line.
void TraceHex(const uint8_t* bytes, uint16_t count);
