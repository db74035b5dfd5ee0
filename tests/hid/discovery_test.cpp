// Finding the receiver among the HID interfaces, the notification
// registration and the two channels.
#include "common/recording_window.h"
#include "common/sim_fixture.h"

namespace {

// Runs CHid against a simulated HID bus and checks how it finds the receiver, registers for
// notifications, opens its channels and lets go of them. Devices or faults are put on the bus
// first. Connect then walks the interfaces and keeps the path and IDs of its match, which
// OpenChannels needs. Outcomes are read back from CHid, from the captured trace and from the bus
// counters, which show leaked handles, buffers or registrations that return values would not.
SimDeviceInfo Device(uint16_t vid, uint16_t pid, std::u16string instance) {
  return {SimHidBus::InterfacePath(vid, pid, instance), vid, pid};
}

}  // namespace

// The target has to be set before Connect, which registers for notifications even when its search
// finds nothing and returns 0.
TEST_F(ReceiverTest, NoDeviceIsNotFoundButTheNotificationsAreRegistered) {
  RecordingWindow window;
  hid_.SetNotifyTarget(&window);
  EXPECT_EQ(hid_.Connect(), 0);
  EXPECT_EQ(trace_.Lines(), std::vector<std::string>{"My Device not detected.\n"});
  EXPECT_EQ(bus_.Stats().registrations, 1u);
  EXPECT_NE(hid_.Registration(), nullptr);
}

TEST_F(ReceiverTest, SearchTakesTheFirstReceiverAndPassesOverOthers) {
  // A keyboard, a device of the receiver's vendor with another product, a
  // receiver in boot mode, then one in application mode.
  bus_.AddDevice(Device(0x046D, 0xC31C, u"kbd"));
  bus_.AddDevice(Device(0x3A7C, 0x1234, u"other"));
  const auto boot = Device(0x3A7C, 0x3208, u"boot");
  bus_.AddDevice(boot);
  bus_.AddDevice(Device(0x3A7C, 0x3109, u"app"));
  trace_.Clear();

  EXPECT_EQ(hid_.Connect(), 1);
  // Both 0x3208 and 0x3109 count as receivers, so the order on the bus decides: boot was added
  // before app and wins.
  EXPECT_EQ(hid_.DevicePath(), boot.path);
  EXPECT_EQ(hid_.Ids().vid, 0x3A7C);
  EXPECT_EQ(hid_.Ids().pid, 0x3208);
  // The IDs are traced in hex without padding, so 0x046D appears as 46d. There is no line for
  // 3109, because the search stops at its first match.
  const std::vector<std::string> expected = {
      "HIDAttrib.VendorID------>:46d HIDAttrib.ProductID-> c31c\n",
      "HIDAttrib.VendorID------>:3a7c HIDAttrib.ProductID-> 1234\n",
      "HIDAttrib.VendorID------>:3a7c HIDAttrib.ProductID-> 3208\n",
      Utf16ToUtf8(u"m_DevicePath:" + boot.path + u"\n"),
      "My Device detected.\n",
  };
  EXPECT_EQ(trace_.Lines(), expected);
  // Every interface handle the search opened is closed again.
  EXPECT_EQ(bus_.Stats().open_handles, 0u);
  EXPECT_EQ(bus_.Stats().interface_sets_live, 0u);
  EXPECT_EQ(bus_.Stats().detail_buffers_live, 0u);
}

TEST_F(ReceiverTest, LongerPathLaterInTheEnumerationIsStillFound) {
  bus_.AddDevice(Device(0x046D, 0xC31C, u"a"));
  // The 120-character instance makes this path far longer than the keyboard's, so room enough for
  // the first interface's detail does not suffice here.
  const auto receiver = Device(0x3A7C, 0x3109, std::u16string(120, u'x'));
  bus_.AddDevice(receiver);
  EXPECT_EQ(hid_.Connect(), 1);
  EXPECT_EQ(hid_.DevicePath(), receiver.path);
  EXPECT_EQ(bus_.Stats().detail_buffers_live, 0u);
}

TEST_F(ReceiverTest, EnumerationFaultsEndTheSearchCleanly) {
  struct Case {
    const char* name;
    std::function<void(SimHidBus&, const std::u16string& first)> fault;
    int found;  // whether the receiver behind the faulty first interface is found
    // Only the failing second buffer expects 1: the first buffer had already served to read and
    // trace the first interface. In the other cases the search ends or moves on before that line
    // is written.
    size_t first_traced = 0;  // trace lines naming the first interface
  } cases[] = {
      {"interface set cannot be opened",
       [](SimHidBus& b, const std::u16string&) { b.SetFaults({.interface_set_fails = true}); }, 0},
      {"no detail buffer can be had",
       [](SimHidBus& b, const std::u16string&) { b.SetFaults({.alloc_detail_fails_from = 1}); },
       0},
      {"second detail buffer cannot be had",
       [](SimHidBus& b, const std::u16string&) { b.SetFaults({.alloc_detail_fails_from = 2}); },
       0, 1},
      {"detail fetch of the first interface always fails",
       [](SimHidBus& b, const std::u16string& p) { b.SetDeviceFaults(p, {.detail_fails = true}); },
       1},
      {"first interface cannot be opened for reading and writing",
       [](SimHidBus& b, const std::u16string& p) {
         b.SetDeviceFaults(p, {.refused_access = kHidAccessWrite});
       },
       1},
      {"attributes of the first interface cannot be read",
       [](SimHidBus& b, const std::u16string& p) {
         b.SetDeviceFaults(p, {.attributes_fail = true});
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bus, sink and CHid of its own for each case, so that no fault or count carries over from
    // the one before.
    SimHidBus bus;
    // The receiver behind the first interface has the longer path, so the
    // search needs a second buffer for it after a failed fetch.
    const auto first = Device(0x046D, 0xC31C, u"k");
    bus.AddDevice(first);
    const auto receiver = Device(0x3A7C, 0x3109, std::u16string(80, u'r'));
    bus.AddDevice(receiver);
    c.fault(bus, first.path);
    CaptureTraceSink trace;
    ScopedTraceSink scope(&trace);
    CHid hid(bus);
    EXPECT_EQ(hid.Connect(), c.found);
    if (c.found) {
      EXPECT_EQ(hid.DevicePath(), receiver.path);
    }
    // An interface passed over unopened or unread leaves no trace line.
    EXPECT_EQ(trace.Count("HIDAttrib.VendorID------>:46d HIDAttrib.ProductID-> c31c\n"),
              c.first_traced);
    // Taken while hid is still alive, so the zeros below are the search's own tidying and not the
    // destructor's.
    const auto stats = bus.Stats();
    EXPECT_EQ(stats.interface_sets_live, 0u);
    EXPECT_EQ(stats.detail_buffers_live, 0u);
    EXPECT_EQ(stats.bad_detail_frees, 0u);
    EXPECT_EQ(stats.open_handles, 0u);
  }
}

TEST_F(ReceiverTest, NotificationsAreRegisteredOnceEvenWhenTheRegistrationFailed) {
  RecordingWindow window;
  hid_.SetNotifyTarget(&window);
  bus_.SetFaults({.register_fails = true});
  // What stops a second attempt is that one was made, not that it succeeded: three calls give one
  // registration and still a null handle.
  for (int i = 0; i < 3; ++i) hid_.Connect();
  EXPECT_EQ(bus_.Stats().registrations, 1u);
  EXPECT_TRUE(hid_.RegistrationTried());
  EXPECT_EQ(hid_.Registration(), nullptr);
}

TEST_F(ReceiverTest, SearchKeepsTheLastMatchWhenNothingMatches) {
  ReceiverModel& model = bus_.AddReceiver({});
  ASSERT_EQ(hid_.Connect(), 1);
  const auto path = hid_.DevicePath();
  // After this the old path and IDs remain readable, so only Connect's result tells whether the
  // receiver is present.
  model.Unplug();
  EXPECT_EQ(hid_.Connect(), 0);
  EXPECT_EQ(hid_.DevicePath(), path);
  EXPECT_EQ(hid_.Ids().pid, 0x3109);
}

TEST_F(ReceiverTest, OpenChannelsKeepsOnePairAndSetsTheReadTimeOut) {
  bus_.AddReceiver({});
  ASSERT_EQ(hid_.Connect(), 1);
  EXPECT_EQ(hid_.ReadTimeout(), kInitialReadTimeoutMs);
  ASSERT_EQ(hid_.OpenChannels(), 1);
  // The second call must succeed without adding handles: the count stays at 2, one for reading and
  // one for writing.
  ASSERT_EQ(hid_.OpenChannels(), 1);
  EXPECT_EQ(hid_.ReadTimeout(), 200u);
  EXPECT_EQ(bus_.Stats().open_handles, 2u);
}

TEST_F(ReceiverTest, OpenChannelsWithoutAReadChannelLeavesTheWriteChannelOpen) {
  bus_.AddReceiver({});
  ASSERT_EQ(hid_.Connect(), 1);
  // Set only after Connect, because the search opens the interface too and passes over one that
  // refuses it access.
  bus_.SetDeviceFaults(hid_.DevicePath(), {.refused_access = kHidAccessRead});
  EXPECT_EQ(hid_.OpenChannels(), 0);
  EXPECT_NE(hid_.WriteHandle(), kInvalidHidHandle);
  EXPECT_EQ(hid_.ReadHandle(), kInvalidHidHandle);
  // The open's reason is kept for the message, naming the interface.
  EXPECT_EQ(hid_.LastErrorText(), "cannot open " + Utf16ToUtf8(hid_.DevicePath()) +
                                      ": the simulated receiver refuses this access");
  uint8_t buf[64];
  EXPECT_EQ(hid_.ReadReport(buf, 64), kReadNotOpen);
}

// Without an earlier match there is no path to open.
TEST_F(ReceiverTest, OpenChannelsBeforeAnyMatchFails) {
  EXPECT_EQ(hid_.OpenChannels(), 0);
  EXPECT_EQ(hid_.WriteHandle(), kInvalidHidHandle);
}

TEST(CHidLifetime, DestructorReleasesOnlyWhatWasTaken) {
  SimHidBus bus;
  bus.AddReceiver({});
  { CHid untouched(bus); }
  EXPECT_EQ(bus.Stats().unregistrations, 0u);
  EXPECT_EQ(bus.Stats().closes, 0u);

  // Declared outside the block so that the window outlives the CHid registered with it.
  RecordingWindow window;
  {
    CHid hid(bus);
    hid.SetNotifyTarget(&window);
    ASSERT_EQ(hid.Connect(), 1);
    ASSERT_EQ(hid.OpenChannels(), 1);
  }
  // Read after the block has ended, so the counts include what the destructor released: one
  // registration and both channels, with no handle closed wrongly.
  const auto stats = bus.Stats();
  EXPECT_EQ(stats.unregistrations, 1u);
  EXPECT_EQ(stats.active_registrations, 0u);
  EXPECT_EQ(stats.open_handles, 0u);
  EXPECT_EQ(stats.bad_closes, 0u);
}
