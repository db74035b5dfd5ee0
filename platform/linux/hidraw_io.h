// Report transfer on an open hidraw file descriptor, with the guarantees of
// HidPlatform::Write and HidPlatform::ReadInput. Kept apart from the rest of
// the back end so it works on any descriptor that keeps report boundaries.
#pragma once

#include <cstdint>

// One write() of the whole report, report-ID byte first as hidraw expects for
// numbered and unnumbered devices alike. True when all of it was taken.
// `error`, when given, receives errno of a failure (0 when none).
bool WriteHidrawReport(int fd, const uint8_t* report, uint32_t count, int* error = nullptr);

// One bounded read of one input report into report[0..capacity), report-ID
// byte first. For a device whose input reports carry no ID (`numbered`
// false) the kernel delivers the payload alone, so 0x00 is put in front.
// `fd` must be non-blocking. Waits at most timeout_ms; a device that has
// gone (hang-up, error, ENODEV/EIO) still waits out the rest of the time-out
// and returns kReadTimeout. Reports queued before the device left are still
// delivered. Returns kReadOk, kReadTimeout or kReadWaitFailed; `report` is
// written only on kReadOk.
// `error`, when given, receives the errno that told the device had gone or
// the read failed (ENODEV for a hang-up), 0 when none did.
uint32_t ReadHidrawReport(int fd, bool numbered, uint8_t* report, uint32_t capacity,
                          uint32_t timeout_ms, int* error = nullptr);
