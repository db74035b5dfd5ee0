// Whether input reports carry an ID decides whether the back end puts 0x00 in
// front of what hidraw hands over; a wrong answer shifts every reply by one
// byte.
#include "platform/linux/report_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/uhid_device.h"

namespace {

struct DescriptorCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool numbered;
};

class InputReportsNumberedTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(InputReportsNumberedTest, MatchesHowTheKernelFramesInputReports) {
  const DescriptorCase& c = GetParam();
  EXPECT_EQ(InputReportsNumbered(c.bytes.data(), c.bytes.size()), c.numbered);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, InputReportsNumberedTest,
    ::testing::Values(
        DescriptorCase{"ReceiverApplicationMode", ReceiverAppModeDescriptor(), true},
        DescriptorCase{"ReceiverBootMode", ReceiverBootModeDescriptor(), false},
        DescriptorCase{"Empty", {}, false},
        // 0x85 appears only as data of another item (Logical Maximum 0x85).
        DescriptorCase{"ReportIdByteAsItemData",
                       {0x25, 0x85, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02},
                       false},
        // A long item whose data holds 0x85 0x02 must be skipped whole.
        DescriptorCase{"LongItemSkipped",
                       {0xFE, 0x02, 0x10, 0x85, 0x02, 0x75, 0x08, 0x81, 0x02},
                       false},
        // Report ID given with a 2-byte data field.
        DescriptorCase{"TwoByteReportId", {0x86, 0x01, 0x00, 0x75, 0x08, 0x81, 0x02}, true},
        // IDs only on output reports: inputs arrive unnumbered.
        DescriptorCase{"IdOnlyBeforeOutput",
                       {0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x85, 0x05, 0x91, 0x02},
                       false},
        // Push saves the zero ID, Pop brings it back before the Input.
        DescriptorCase{"PopRestoresNoId",
                       {0xA4, 0x85, 0x03, 0x91, 0x02, 0xB4, 0x81, 0x02},
                       false},
        // Push saves ID 3; the ID survives the Pop.
        DescriptorCase{"PopRestoresId",
                       {0x85, 0x03, 0xA4, 0x85, 0x04, 0xB4, 0x81, 0x02},
                       true},
        // Report ID item cut off by the end of the descriptor.
        DescriptorCase{"TruncatedReportId", {0x81, 0x02, 0x85}, false},
        // Long item claiming more data than there is.
        DescriptorCase{"TruncatedLongItem", {0xFE, 0x40, 0x10, 0x85}, false}),
    [](const ::testing::TestParamInfo<DescriptorCase>& p) { return p.param.name; });

}  // namespace
