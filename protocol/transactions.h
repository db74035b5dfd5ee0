// The request/reply transactions with their retries, re-sends and
// acceptance tests. The command codes are wire facts (wire/receiver_wire.h),
// included here for the transactions' users.
#pragma once

#include <cstdint>

#include "wire/receiver_wire.h"

class CHid;

// How long BootErase waits for the answer to CMD_ERASE. A receiver erases
// its application zone page by page; even a large zone of slow pages takes a
// few seconds, so 20 s is generous for a good erase and still ends a silent
// or removed receiver's update in a time a user will wait out.
inline constexpr uint32_t kBootEraseWaitLimitMs = 20000;

int AppGetPID(CHid& hid, uint8_t* out, uint32_t n);
int BootGetPID(CHid& hid, uint8_t* out, uint32_t n);
// Drops every reply already waiting on the read channel: what comes after
// answers what is sent after.
void DropQueuedReplies(CHid& hid);
// One boot-mode command and its answer; a reply to another command is
// dropped, not taken for it.
bool BootTransact(CHid& hid, uint8_t cmd, const uint8_t* data, uint32_t len, uint32_t address,
                  uint32_t size, uint8_t* out, uint32_t n, uint32_t wait_ms);
int BootErase(CHid& hid, uint32_t address, uint32_t size,
              uint32_t wait_limit_ms = kBootEraseWaitLimitMs);
int BootWriteFlash(CHid& hid, const uint8_t* data, uint32_t address, uint32_t len,
                   uint32_t size);
int BootReset(CHid& hid);
