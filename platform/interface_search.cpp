/*
 * Walks a snapshot of HID interfaces by index and turns each detail record into a path for a
 * callback. ForEachOpenInterface builds on that walk: it opens each path, reads the attributes and
 * offers the handle to its own callback. The two callbacks read opposite ways: true continues the
 * path walk but ends the handle walk.
 */
#include "platform/interface_search.h"

#include <cstring>

void ForEachInterfacePath(
    HidPlatform& platform, InterfaceSet set,
    const std::function<bool(uint32_t index, const std::u16string& path)>& visit) {
  uint8_t* detail = nullptr;
  uint32_t DataSize = 0;
  uint32_t index = 0;
  int attempts = 0;  // detail fetches for the current index
  for (;;) {
    if (!platform.EnumInterface(set, index)) break;

    if (detail == nullptr) {
      DataSize = 0;
      platform.GetInterfaceDetail(set, index, nullptr, 0, &DataSize);
      // The size check leaves room for the 4-byte size field written below; a size still 0 ends
      // the walk.
      detail = DataSize >= kDetailPathOffset
                   ? static_cast<uint8_t*>(platform.AllocDetail(DataSize))
                   : nullptr;
      // Without a buffer the walk cannot go on.
      if (detail == nullptr) break;
      const uint32_t fixed = platform.DetailFixedSize();
      std::memcpy(detail, &fixed, sizeof fixed);
    }

    ++attempts;
    if (!platform.GetInterfaceDetail(set, index, detail, DataSize, nullptr)) {
      // The buffer was sized for an earlier, shorter path: size a new one and
      // fetch this index again, but only a bounded number of times.
      platform.FreeDetail(detail);
      detail = nullptr;
      // If a held buffer is too short, attempt 1 fails and attempt 2 gets a fresh one; a second
      // failure skips the index, so the loop cannot stick.
      if (attempts >= kDetailFetchAttempts) {
        ++index;
        attempts = 0;
      }
      continue;
    }

    const std::u16string path = DetailRecordPath(detail, DataSize);
    const uint32_t at = index;
    ++index;
    attempts = 0;
    if (!visit(at, path)) break;
  }
  if (detail != nullptr) platform.FreeDetail(detail);
}

bool ForEachOpenInterface(HidPlatform& platform,
                          const std::function<bool(const std::u16string& path, HidHandle handle,
                                                   const HidAttributes& attributes)>& visit) {
  const InterfaceSet set = platform.OpenInterfaceSet();
  if (set == nullptr) return false;
  bool kept = false;
  ForEachInterfacePath(platform, set, [&](uint32_t, const std::u16string& path) {
    const HidHandle h = platform.Open(path, kHidAccessRead | kHidAccessWrite,
                                      kHidShareRead | kHidShareWrite, kHidOpenOverlapped);
    if (h == kInvalidHidHandle) return true;
    HidAttributes attributes;
    // A kept handle now belongs to the visitor, so returning here bypasses the Close below.
    if (platform.GetAttributes(h, &attributes) && visit(path, h, attributes)) {
      kept = true;
      return false;
    }
    platform.Close(h);
    return true;
  });
  platform.CloseInterfaceSet(set);
  return kept;
}
