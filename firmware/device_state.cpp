/*
 * Maps receiver kinds and product codes both ways; an unknown one does not round-trip: 7 gives
 * 0xFFFE, which gives 0.
 */
#include "firmware/device_state.h"

uint16_t ProductCodeForKind(uint16_t kind) {
  if (kind == KIND_600A) return kProductCode600A;
  if (kind == KIND_6011) return kProductCode6011;
  return kProductCodeNone;
}

uint16_t KindForProductCode(uint16_t product_code) {
  if (product_code == kProductCode600A) return KIND_600A;
  if (product_code == kProductCode6011) return KIND_6011;
  return 0;
}
