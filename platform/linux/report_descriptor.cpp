/*
 * Walks a HID report descriptor item by item, tracking the Report ID in force and a short stack of
 * saved ones, and stops at the first Input item under a non-zero ID.
 */
#include "platform/linux/report_descriptor.h"

#include <vector>

namespace {
// Item prefix bits: bSize (0-1), bType (2-3), bTag (4-7).
constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr uint8_t kTypeMain = 0;
constexpr uint8_t kTypeGlobal = 1;
constexpr uint8_t kMainInput = 0x8;
constexpr uint8_t kGlobalReportId = 0x8;
constexpr uint8_t kGlobalPush = 0xA;
constexpr uint8_t kGlobalPop = 0xB;
// The kernel refuses deeper Push nesting; so do we, by ignoring it.
constexpr size_t kMaxPushDepth = 4;
}  // namespace

bool InputReportsNumbered(const uint8_t* descriptor, size_t size) {
  uint32_t report_id = 0;
  std::vector<uint32_t> pushed;
  size_t at = 0;
  while (at < size) {
    const uint8_t prefix = descriptor[at];
    if (prefix == kLongItemPrefix) {
      // 0xFE, data size, long tag, data. Long items carry no report layout.
      if (at + 1 >= size) break;
      // The 3 covers prefix, size and tag: with 5 data bytes the walk moves on by 8.
      at += 3 + static_cast<size_t>(descriptor[at + 1]);
      continue;
    }
    // Size code 3 means four bytes: 0x85 has code 1 and one data byte, 0x27 has code 3 and four.
    const size_t data_size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (at + 1 + data_size > size) break;
    uint32_t value = 0;
    for (size_t i = 0; i < data_size; ++i) {
      value |= static_cast<uint32_t>(descriptor[at + 1 + i]) << (8 * i);
    }
    const uint8_t type = (prefix >> 2) & 3;
    const uint8_t tag = prefix >> 4;
    if (type == kTypeMain && tag == kMainInput && report_id != 0) return true;
    if (type == kTypeGlobal) {
      if (tag == kGlobalReportId) {
        report_id = value;
      } else if (tag == kGlobalPush) {
        if (pushed.size() < kMaxPushDepth) pushed.push_back(report_id);
      } else if (tag == kGlobalPop) {
        if (!pushed.empty()) {
          report_id = pushed.back();
          pushed.pop_back();
        }
      }
    }
    at += 1 + data_size;
  }
  // No Input item had an ID; an empty descriptor ends here too.
  return false;
}
