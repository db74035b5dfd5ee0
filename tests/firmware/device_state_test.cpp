// What a session knows of its receiver: nothing at first, then its kind,
// which names its product code.
#include <gtest/gtest.h>

#include "firmware/device_state.h"

TEST(DeviceState, KindsAndProductCodes) {
  // A session starts knowing nothing of its receiver.
  const DeviceState fresh;
  EXPECT_EQ(fresh.Kind(), KIND_NONE);
  EXPECT_EQ(fresh.app_version, VERSION_NONE);
  struct { uint16_t kind, code; } table[] = {{5, 0x600A}, {6, 0x6011}, {7, 0xFFFE}, {0, 0xFFFE}};
  for (auto row : table) EXPECT_EQ(ProductCodeForKind(row.kind), row.code) << row.kind;
  EXPECT_EQ(KindForProductCode(0x600A), KIND_600A);
  EXPECT_EQ(KindForProductCode(0x6011), KIND_6011);
  EXPECT_EQ(KindForProductCode(0x6001), 0);
}
