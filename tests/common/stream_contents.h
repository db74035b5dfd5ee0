// Reads back what was written to a temporary stream.
#pragma once

#include <cstdio>
#include <string>

inline std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  return all;
}
