// The Linux back end's report-descriptor walk, on any bytes a device may
// hand over.
#include <cstddef>
#include <cstdint>

#include "platform/linux/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReportsNumbered(data, size);
  return 0;
}
