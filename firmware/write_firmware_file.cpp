// Writing a firmware file, for the demo, the benchmarks and the tests. Kept
// apart from the parser so that a program that only reads files (update.exe)
// links no file-stream code.
#include <fstream>

#include "firmware/firmware_image.h"

bool WriteFirmwareFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}
