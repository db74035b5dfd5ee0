// The command line's arguments: the input is split at NUL bytes into words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::string error;
  const auto options = ParseCommandLine(args, &error);
  // A refusal always says why.
  if (!options && error.empty()) __builtin_trap();
  return 0;
}
