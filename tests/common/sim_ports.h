// The port of a simulated receiver's interface path, as a real system's
// would be: the same in both modes, another for each receiver on the bus
// (the bus numbers each receiver's instance IDs, "...&<n>&0000").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::string SimPortOf(const std::u16string& path) {
  const size_t end = path.find(u"&0000");
  if (end == std::u16string::npos) return {};
  const size_t begin = path.rfind(u'&', end - 1);
  if (begin == std::u16string::npos) return {};
  std::string port = "sim-";
  for (size_t i = begin + 1; i < end; ++i) port += static_cast<char>(path[i]);
  return port;
}

// The command codes a receiver was sent, in order, from its record of
// output reports (the code follows the report ID and the type byte).
inline std::vector<uint16_t> CommandCodes(const std::vector<std::vector<uint8_t>>& reports) {
  std::vector<uint16_t> codes;
  for (const auto& r : reports) {
    if (r.size() >= 4) codes.push_back(static_cast<uint16_t>(r[2] | (r[3] << 8)));
  }
  return codes;
}
