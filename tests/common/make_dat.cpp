// Writes a firmware file of the tests' pattern (common/dat_file.h) for the
// tests that run a program from the shell.
//
//   make_dat FILE VERSION TYPE ZONE_ADDR REGION_BYTES
//
// The numbers in C notation (0x for hexadecimal); image_end is ZONE_ADDR +
// REGION_BYTES, the end of the image.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/dat_file.h"

namespace {

bool Number(const char* text, uint32_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || n > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t n[4] = {};
  bool numbers = argc == 6;
  for (int i = 0; numbers && i < 4; ++i) numbers = Number(argv[i + 2], &n[i]);
  if (!numbers) {
    std::fputs("usage: make_dat FILE VERSION TYPE ZONE_ADDR REGION_BYTES\n", stderr);
    return 2;
  }
  if (!WriteDatFile(argv[1], MakeDat(n[0], n[1], n[2], n[3]))) {
    std::fprintf(stderr, "make_dat: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
