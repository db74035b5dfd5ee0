// Icon 152: a teal rounded tile with a white arrow rising from a bar, drawn
// in code so the image has one source for every toolkit.
#include "res/resources.h"

namespace {

constexpr int kSize = 32;
constexpr uint32_t kClear = 0x00000000u;
constexpr uint32_t kTile = 0xFF1F7A8Cu;
constexpr uint32_t kTileEdge = 0xFF145566u;
constexpr uint32_t kGlyph = 0xFFFFFFFFu;

// Inside a square of side 30 (one pixel margin) with corners of radius 6.
bool InTile(int x, int y, int inset) {
  const int lo = 1 + inset, hi = kSize - 2 - inset, r = 6 - inset;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const int cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
  const int cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
  const int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

bool InGlyph(int x, int y) {
  // Arrow head: a triangle with its tip at (15.5, 5) widening to rows 14.
  if (y >= 5 && y <= 14) {
    const int half = y - 5;  // 0 .. 9
    const int left = 15 - half, right = 16 + half;
    if (x >= left && x <= right) return true;
  }
  // Shaft.
  if (y >= 15 && y <= 22 && x >= 13 && x <= 18) return true;
  // Bar below it.
  if (y >= 24 && y <= 26 && x >= 7 && x <= 24) return true;
  return false;
}

IconImage Draw() {
  IconImage icon;
  icon.id = IDI_UPDATE;
  icon.language = kLangChinesePrc;
  icon.width = kSize;
  icon.height = kSize;
  icon.bits_per_pixel = 32;
  icon.pixels.assign(static_cast<size_t>(kSize * kSize), kClear);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      uint32_t pixel = kClear;
      if (InTile(x, y, 0)) pixel = InTile(x, y, 1) ? kTile : kTileEdge;
      if (pixel != kClear && InGlyph(x, y)) pixel = kGlyph;
      icon.pixels[static_cast<size_t>(y * kSize + x)] = pixel;
    }
  }
  return icon;
}

}  // namespace

const IconImage& UpdateIcon() {
  static const IconImage icon = Draw();
  return icon;
}
