// Parts of the Linux back end that need no HID device: refusing what is not
// a hidraw node, the notification thread's start and stop, and the trace
// sink's output.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/linux/linux_hid_platform.h"
#include "platform/linux/stderr_trace_sink.h"

namespace {

TEST(LinuxHidPlatformTest, OpenRefusesMissingPathsAndNodesWithoutAReportDescriptor) {
  LinuxHidPlatform platform;
  // Each refusal says why, in the system's words, for the message the
  // update ends with.
  const struct {
    const char16_t* path;
    const char* said;
  } cases[] = {
      {u"/dev/null", "cannot open /dev/null: no report descriptor (Inappropriate ioctl for device)"},
      {u"/nonexistent/hidraw0", "cannot open /nonexistent/hidraw0: No such file or directory"},
      {u"/tmp", "cannot open /tmp: Is a directory"},
      {u"", "cannot open : not a device node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.path));
    EXPECT_EQ(platform.Open(c.path, kHidAccessRead | kHidAccessWrite, 0, 0), kInvalidHidHandle);
    EXPECT_EQ(platform.LastErrorText(kInvalidHidHandle), c.said);
  }
  uint8_t report[65];
  HidAttributes attributes;
  EXPECT_EQ(platform.ReadInput(12345, report, sizeof report, 10), kReadWaitFailed);
  EXPECT_FALSE(platform.Write(12345, report, sizeof report));
  EXPECT_FALSE(platform.GetAttributes(12345, &attributes));
  platform.Close(12345);  // unknown handles are ignored
}

class NullTarget : public DeviceEventTarget {
 public:
  void PostDeviceChange(uint32_t, uintptr_t) override {}
};

TEST(LinuxHidPlatformTest, NotificationsNeedAWindowAndStopPromptly) {
  LinuxHidPlatform platform;
  EXPECT_EQ(platform.RegisterNotifications(nullptr), nullptr);

  NullTarget target;
  NotifyHandle handle = platform.RegisterNotifications(&target);
  if (handle == nullptr) GTEST_SKIP() << "no netlink uevent socket here";
  // Stops the monitor thread and returns (a hang fails the test by its
  // time-out, not by a figure).
  platform.UnregisterNotifications(handle);
  platform.UnregisterNotifications(nullptr);
}

TEST(StderrTraceSinkTest, WritesLinesAsTheyAreAndWideLinesAsUtf8) {
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(capture), STDERR_FILENO), 0);

  StderrTraceSink sink;
  {
    ScopedTraceSink scoped(&sink);
    VU_TRACE(TraceSource::Hid, "HIDAttrib.VendorID------>:%x\n", 0x3a7c);
    TraceRaw(u"m_DevicePath:/dev/hidraw0\n");
    TraceRaw(u"\u56fa\u4ef6 \u5347\u7ea7");  // no line end of its own
  }

  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(capture);
  std::string written;
  char chunk[256];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, capture)) written.append(chunk, n);
  std::fclose(capture);
  EXPECT_EQ(written,
            "HIDAttrib.VendorID------>:3a7c\n"
            "m_DevicePath:/dev/hidraw0\n"
            "\xE5\x9B\xBA\xE4\xBB\xB6 \xE5\x8D\x87\xE7\xBA\xA7");
}

}  // namespace

TEST(PortFromHidPhysTest, LeavesOffTheInterfaceAndNothingElse) {
  struct Case {
    const char* phys;
    const char* port;
  } cases[] = {
      {"usb-0000:00:14.0-2/input0", "usb-0000:00:14.0-2"},
      {"usb-0000:00:14.0-2/input1", "usb-0000:00:14.0-2"},
      {"usb-0000:00:14.0-3.4/input12", "usb-0000:00:14.0-3.4"},
      // Not an interface number: kept whole.
      {"usb-0000:00:14.0-2/inputX", "usb-0000:00:14.0-2/inputX"},
      {"usb-0000:00:14.0-2/input", "usb-0000:00:14.0-2/input"},
      // Physical paths that name no interface (uhid, Bluetooth).
      {"virtual-receiver-41-1", "virtual-receiver-41-1"},
      {"a4:c1:38:00:11:22", "a4:c1:38:00:11:22"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PortFromHidPhys(c.phys), c.port) << c.phys;
  }
}
