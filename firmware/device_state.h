// What a session knows of its receiver: the kind of the last supported
// receiver identified and the firmware version last read in application
// mode. Each session keeps its own.
#pragma once

#include <cstdint>

inline constexpr uint16_t KIND_600A = 5;
inline constexpr uint16_t KIND_6011 = 6;
inline constexpr uint16_t KIND_NONE = 7;

inline constexpr uint16_t kProductCode600A = 0x600A;
inline constexpr uint16_t kProductCode6011 = 0x6011;
inline constexpr uint16_t kProductCodeNone = 0xFFFE;

inline constexpr uint32_t VERSION_NONE = 0x5A5A5A5A;

struct DeviceState {
  // Kind of the last supported receiver identified (16-bit code, kept
  // zero-extended).
  uint32_t device_kind = KIND_NONE;
  // Firmware version as last read in application mode (bit 31 cleared), or
  // VERSION_NONE. It survives the receiver's change of mode: the boot
  // loader cannot tell it.
  uint32_t app_version = VERSION_NONE;

  uint16_t Kind() const { return static_cast<uint16_t>(device_kind & 0xFFFF); }
};

// 5 -> 0x600A, 6 -> 0x6011, anything else -> 0xFFFE.
uint16_t ProductCodeForKind(uint16_t kind);
// 0x600A -> 5, 0x6011 -> 6, anything else -> 0 (no kind).
uint16_t KindForProductCode(uint16_t product_code);
