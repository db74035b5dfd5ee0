// SHA-256 of a byte string, for naming a firmware file in a recording
// without keeping its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/readable_file.h"

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const uint8_t* bytes, size_t count);

// A file named in a recording without its bytes: its first `head_size`
// bytes (fewer when it is shorter) and the SHA-256 of the whole. False when
// it is not a regular file (never a FIFO or a device, which could block) or
// cannot be read.
bool FileFingerprint(const std::filesystem::path& path, size_t head_size,
                     std::vector<uint8_t>* head, std::string* sha256);
// The same for a file already open (the one a dialog's toolkit chose), read
// from its beginning. False when it cannot be read.
bool ReadableFingerprint(ReadableFile& file, size_t head_size, std::vector<uint8_t>* head,
                         std::string* sha256);
