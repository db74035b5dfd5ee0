// SHA-256 of a byte string, for naming a firmware file in a recording
// without keeping its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const uint8_t* bytes, size_t count);
