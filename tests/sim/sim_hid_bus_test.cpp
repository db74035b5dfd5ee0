// The simulated HID bus through the seam's own operations: enumeration
// snapshots, interface details, opening and sharing, per-handle input queues,
// bounded reads, the write log, notifications and the faults on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/sim/sim_hid_bus.h"
#include "sim_test_util.h"

namespace {

constexpr uint32_t kRW = kHidAccessRead | kHidAccessWrite;
// A share mode that leaves both directions open conflicts with no other handle. Tests that hold a
// reader and a writer on one path need it on both opens, because a missing share bit on either
// side refuses the later one.
constexpr uint32_t kShareAll = kHidShareRead | kHidShareWrite;

// Builds the same value on every call, so tests call it again to get the device's path instead of
// keeping a copy. The path is the key for opening and for setting per-device faults.
SimDeviceInfo Keyboard() {
  return {SimHidBus::InterfacePath(0x1A2C, 0x0E24, u"8&1b2c3d4e&0&0000", u"&mi_00"), 0x1A2C,
          0x0E24};
}
SimDeviceInfo OtherVendorProduct() {
  return {SimHidBus::InterfacePath(0x3A7C, 0x3110, u"7&5e6f&0&0000"), 0x3A7C, 0x3110};
}
// Its path must stay longer than the one from Keyboard(): the detail size test relies on a buffer
// sized for the keyboard being too small for this device.
SimDeviceInfo LongPathDevice() {
  return {SimHidBus::InterfacePath(0x3A7C, 0x3208,
                                   u"9&0f1e2d3c4b5a6978&1&0000&a-very-long-instance-name-indeed",
                                   u"&mi_02&col03"),
          0x3A7C, 0x3208};
}

// Builds a full 65-byte report, with the report id in byte 0 and the tag in byte 1. Tests
// recognise a report by reading the tag back from report[1], so different tags show which reports
// arrived and in what order.
std::vector<uint8_t> Input(uint8_t id, uint8_t tag) {
  std::vector<uint8_t> r(65, 0);
  r[0] = id;
  r[1] = tag;
  return r;
}

// The path of interface `index` of a snapshot, fetched as the seam says.
std::u16string DetailPath(SimHidBus& bus, InterfaceSet set, uint32_t index) {
  uint32_t required = 0;
  // Asking without a buffer counts as a failure, yet it still stores the size of the whole record
  // in `required`. The second call depends on that size.
  EXPECT_FALSE(bus.GetInterfaceDetail(set, index, nullptr, 0, &required));
  std::vector<uint8_t> buffer(required);
  // The record must begin with the platform's fixed size, not the size of this buffer; with any
  // other value the second call is refused.
  const uint32_t fixed = bus.DetailFixedSize();
  std::memcpy(buffer.data(), &fixed, sizeof fixed);
  // The marker is not a valid interface path, so a failed fetch shows up as a plain mismatch in
  // the caller's comparison.
  if (!bus.GetInterfaceDetail(set, index, buffer.data(), required, nullptr)) return u"<failed>";
  // Turns the record's byte count back into characters: drop the bytes before the path, halve the
  // rest, then take off the zero character. A 10-character path has 22 bytes after the offset, and
  // 22 / 2 - 1 = 10.
  std::u16string path((required - kDetailPathOffset) / 2 - 1, u'\0');
  std::memcpy(path.data(), buffer.data() + kDetailPathOffset, path.size() * 2);
  return path;
}

TEST(SimHidBus, EnumerationWalksASnapshotTakenWhenTheSetIsOpened) {
  SimHidBus bus;
  bus.AddDevice(Keyboard());
  const auto gone = bus.AddDevice(OtherVendorProduct());
  // Added third, so its interface is expected at index 2 of the first snapshot, after the keyboard
  // and the device that is about to leave.
  ReceiverModel& receiver = bus.AddReceiver({});

  InterfaceSet set = bus.OpenInterfaceSet();
  ASSERT_NE(set, nullptr);
  bus.AddDevice(LongPathDevice());  // after the snapshot: not in it
  // Removing the device does not shift the open snapshot: its entry stays at index 1 and its path
  // can still be fetched, although opening that path fails.
  ASSERT_TRUE(bus.RemoveDevice(gone));

  // Indexes start at 0, so with three entries 2 is the last valid one and 3 is where a walk over
  // the set stops.
  ASSERT_TRUE(bus.EnumInterface(set, 2));
  EXPECT_FALSE(bus.EnumInterface(set, 3));
  EXPECT_EQ(DetailPath(bus, set, 0), Keyboard().path);
  EXPECT_EQ(DetailPath(bus, set, 1), OtherVendorProduct().path);
  EXPECT_EQ(DetailPath(bus, set, 2), bus.ReceiverInterface(receiver)->path);
  // Listed, but no longer there to open.
  EXPECT_EQ(bus.Open(OtherVendorProduct().path, kRW, kShareAll, kHidOpenOverlapped),
            kInvalidHidHandle);
  bus.CloseInterfaceSet(set);

  // A fresh set sees the bus as it is now. One of the three earlier devices is gone and one was
  // added, so there are three again, and the latest arrival takes index 2.
  set = bus.OpenInterfaceSet();
  EXPECT_TRUE(bus.EnumInterface(set, 2));
  EXPECT_EQ(DetailPath(bus, set, 2), LongPathDevice().path);
  bus.CloseInterfaceSet(set);

  const SimBusStats stats = bus.Stats();
  EXPECT_EQ(stats.interface_sets_opened, 2u);
  EXPECT_EQ(stats.interface_sets_closed, 2u);
  EXPECT_EQ(stats.interface_sets_live, 0u);
}

TEST(SimHidBus, InterfaceDetailGivesItsSizeAndFailsIntoASmallerBuffer) {
  SimHidBus bus;
  bus.AddDevice(Keyboard());
  bus.AddDevice(LongPathDevice());
  InterfaceSet set = bus.OpenInterfaceSet();
  const std::u16string path = LongPathDevice().path;
  // The record is the offset of the path, then two bytes for each character and two for the
  // closing zero. A 10-character path would need the offset plus 22 bytes.
  const uint32_t needed = kDetailPathOffset + 2 * static_cast<uint32_t>(path.size() + 1);

  uint32_t required = 0;
  EXPECT_FALSE(bus.GetInterfaceDetail(set, 1, nullptr, 0, &required));
  EXPECT_EQ(required, needed);

  // Eight extra bytes with a known fill lie past the record, so a write beyond its end would
  // change a value that is checked below.
  std::vector<uint8_t> buffer(needed + 8, 0xEE);
  const uint32_t fixed = SimHidBus::kDetailFixedSize;
  std::memcpy(buffer.data(), &fixed, 4);
  // Sized for the first, shorter path: too small for the second.
  uint32_t first_needed = 0;
  // The result is ignored because a call without a buffer fails anyway; what matters is the size
  // it reports for the keyboard.
  bus.GetInterfaceDetail(set, 0, nullptr, 0, &first_needed);
  EXPECT_FALSE(bus.GetInterfaceDetail(set, 1, buffer.data(), first_needed, nullptr));
  // One byte short is refused as well, so the path is not cut off to fit.
  EXPECT_FALSE(bus.GetInterfaceDetail(set, 1, buffer.data(), needed - 1, nullptr));

  ASSERT_TRUE(bus.GetInterfaceDetail(set, 1, buffer.data(), needed, nullptr));
  std::u16string got(path.size(), u'\0');
  std::memcpy(got.data(), buffer.data() + kDetailPathOffset, path.size() * 2);
  EXPECT_EQ(got, path);
  EXPECT_EQ(buffer[needed - 2], 0);  // the zero character
  EXPECT_EQ(buffer[needed - 1], 0);
  EXPECT_EQ(buffer[needed], 0xEE);   // nothing beyond the record

  // The record's size field must hold the platform's fixed size.
  const uint32_t wrong = needed;
  // The buffer still has the full size that worked just before, so the refusal can come only from
  // the value in the size field.
  std::memcpy(buffer.data(), &wrong, 4);
  EXPECT_FALSE(bus.GetInterfaceDetail(set, 1, buffer.data(), needed, nullptr));

  // Two devices give the valid indexes 0 and 1. Index 2 fails even as a size query.
  EXPECT_FALSE(bus.GetInterfaceDetail(set, 2, nullptr, 0, &required));  // past the end
  bus.CloseInterfaceSet(set);
}

TEST(SimHidBus, EnumerationFaultsOnDemand) {
  SimHidBus bus;
  bus.AddDevice(Keyboard());
  bus.AddDevice(LongPathDevice());

  // One interface's detail never comes, even into a buffer of its size.
  bus.SetDeviceFaults(LongPathDevice().path, {0, false, true});
  // Device faults are tied to a path, so the keyboard in the same set still gives its detail while
  // the long-path device does not.
  InterfaceSet set = bus.OpenInterfaceSet();
  EXPECT_EQ(DetailPath(bus, set, 0), Keyboard().path);
  EXPECT_EQ(DetailPath(bus, set, 1), u"<failed>");
  bus.CloseInterfaceSet(set);

  // Detail buffers run out from the second allocation on.
  SimBusFaults faults;
  // The threshold counts calls, not bytes. With 2, the first request for 64 bytes succeeds, and
  // the second and third return null.
  faults.alloc_detail_fails_from = 2;
  bus.SetFaults(faults);
  void* first = bus.AllocDetail(64);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(bus.AllocDetail(64), nullptr);
  EXPECT_EQ(bus.AllocDetail(64), nullptr);
  bus.FreeDetail(first);
  bus.FreeDetail(first);  // twice: counted, not freed again
  // The address of a local variable did not come from AllocDetail, so handing it back must be
  // counted as a bad free and leave the variable alone.
  int foreign = 0;
  bus.FreeDetail(&foreign);
  SimBusStats stats = bus.Stats();
  // Failed allocations count too, which makes three. The three frees are one good one, one repeat
  // and one foreign pointer, so two are bad. Nothing is live because the single successful buffer
  // was released.
  EXPECT_EQ(stats.detail_allocs, 3u);
  EXPECT_EQ(stats.detail_frees, 3u);
  EXPECT_EQ(stats.bad_detail_frees, 2u);
  EXPECT_EQ(stats.detail_buffers_live, 0u);

  // The set itself cannot be had.
  faults = {};
  // The struct has just been reset to its defaults, so the allocation fault from above is no
  // longer part of what is passed on.
  faults.interface_set_fails = true;
  bus.SetFaults(faults);
  EXPECT_EQ(bus.OpenInterfaceSet(), nullptr);
  // A refused open is not counted as opened: the one counted here is the set used for the detail
  // checks at the start.
  EXPECT_EQ(bus.Stats().interface_sets_opened, 1u);
  // A pointer that is not an open set goes into its own counter and is not treated as a set.
  bus.CloseInterfaceSet(reinterpret_cast<InterfaceSet>(&foreign));
  EXPECT_EQ(bus.Stats().bad_interface_set_closes, 1u);
}

TEST(SimHidBus, OpeningFollowsAccessSharingAndPresence) {
  SimHidBus bus;
  bus.AddDevice(Keyboard());
  const std::u16string path = Keyboard().path;

  // Our channels share both ways, so they coexist.
  const HidHandle write = bus.Open(path, kHidAccessWrite, kShareAll, kHidOpenSynchronous);
  const HidHandle read = bus.Open(path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  ASSERT_NE(write, kInvalidHidHandle);
  ASSERT_NE(read, kInvalidHidHandle);
  EXPECT_NE(write, read);
  // A handle that does not share writing keeps writers out, and cannot be
  // opened while a writer is there.
  EXPECT_EQ(bus.Open(path, kHidAccessRead, kHidShareRead, 0), kInvalidHidHandle);
  bus.Close(write);
  // Now that the writer is closed this succeeds, although `read` is still open. Both handles only
  // read and both share reading, so neither shuts the other out.
  const HidHandle exclusive_reader = bus.Open(path, kHidAccessRead, kHidShareRead, 0);
  ASSERT_NE(exclusive_reader, kInvalidHidHandle);
  // The newcomer shares everything, but that is not enough: the handle already open must also
  // allow writing, and it does not.
  EXPECT_EQ(bus.Open(path, kHidAccessWrite, kShareAll, 0), kInvalidHidHandle);
  bus.Close(exclusive_reader);

  // Refused access, by path.
  bus.SetDeviceFaults(path, {kHidAccessRead, false, false});
  // The denied bit is part of the requested access, so the whole open fails rather than giving a
  // handle with write access only. Asking for writing alone does not touch the denied bit and goes
  // through.
  EXPECT_EQ(bus.Open(path, kRW, kShareAll, 0), kInvalidHidHandle);
  const HidHandle writer = bus.Open(path, kHidAccessWrite, kShareAll, 0);
  EXPECT_NE(writer, kInvalidHidHandle);

  EXPECT_EQ(bus.Open(u"\\\\?\\hid#nothing", kRW, kShareAll, 0), kInvalidHidHandle);

  bus.Close(writer);
  bus.Close(read);
  bus.Close(read);  // not open any more
  const SimBusStats stats = bus.Stats();
  // The failed opens are part of the total: four handles were granted and four attempts refused.
  // The five closes include the repeated one, which is also the bad one, so the four good closes
  // leave no handle open.
  EXPECT_EQ(stats.opens, 8u);
  EXPECT_EQ(stats.failed_opens, 4u);
  EXPECT_EQ(stats.closes, 5u);
  EXPECT_EQ(stats.bad_closes, 1u);
  EXPECT_EQ(stats.open_handles, 0u);
}

TEST(SimHidBus, AttributesOfAnOpenInterfaceWhileItIsThere) {
  SimHidBus bus;
  SimDeviceInfo info = Keyboard();
  info.version_number = 0x0213;
  const auto id = bus.AddDevice(info);
  const HidHandle h = bus.Open(info.path, kRW, kShareAll, kHidOpenOverlapped);

  HidAttributes a;
  ASSERT_TRUE(bus.GetAttributes(h, &a));
  EXPECT_EQ(a.vendor_id, 0x1A2C);
  EXPECT_EQ(a.product_id, 0x0E24);
  EXPECT_EQ(a.version_number, 0x0213);

  // The second field makes attribute queries fail. It acts on a handle that was already open, so
  // no reopening is needed for the fault to take effect.
  bus.SetDeviceFaults(info.path, {0, true, false});
  EXPECT_FALSE(bus.GetAttributes(h, &a));
  // Clears the fault first, so the next refusal comes from the device having left and not from the
  // fault.
  bus.SetDeviceFaults(info.path, {});
  ASSERT_TRUE(bus.RemoveDevice(id));
  EXPECT_FALSE(bus.GetAttributes(h, &a));
  EXPECT_FALSE(bus.GetAttributes(kInvalidHidHandle, &a));
  bus.Close(h);
}

TEST(SimHidBus, EachHandleQueuesTheReportsThatArriveAfterItOpened) {
  SimHidBus bus;
  const auto id = bus.AddDevice(Keyboard());
  const std::u16string path = Keyboard().path;
  // The limit applies to each handle's own queue. It is set before any handle is opened, and three
  // is small enough for four reports to overflow one.
  bus.SetInputBufferLimit(3);

  const HidHandle a = bus.Open(path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  // Tag 1 arrives while `a` is the one open handle, so `b` can't see it. After tags 2 to 4, `a`
  // has been sent four reports and drops tag 1, while `b` has been sent exactly three. Both lists
  // come out equal, for different reasons.
  ASSERT_TRUE(bus.InjectInput(id, Input(1, 1)));
  const HidHandle b = bus.Open(path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  for (uint8_t tag = 2; tag <= 4; ++tag) ASSERT_TRUE(bus.InjectInput(id, Input(1, tag)));

  // Drains a handle without blocking: with a time-out of 0 an empty queue ends the loop at once,
  // and the reports come out oldest first.
  auto read_tags = [&](HidHandle h) {
    std::vector<int> tags;
    uint8_t report[65];
    while (bus.ReadInput(h, report, sizeof report, 0) == kReadOk) tags.push_back(report[1]);
    return tags;
  };
  // a missed nothing but holds three: the oldest went first.
  EXPECT_EQ(read_tags(a), (std::vector<int>{2, 3, 4}));
  // b opened after the first report and did not see it.
  EXPECT_EQ(read_tags(b), (std::vector<int>{2, 3, 4}));
  bus.Close(a);
  bus.Close(b);
}

TEST(SimHidBus, ReadsWaitOutTheirTimeOutAndTouchNothingThen) {
  SimHidBus bus;
  const auto id = bus.AddDevice(Keyboard());
  const std::u16string path = Keyboard().path;
  const HidHandle reader = bus.Open(path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  const HidHandle writer = bus.Open(path, kHidAccessWrite, kShareAll, kHidOpenSynchronous);
  const HidHandle closed = bus.Open(path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  bus.Close(closed);

  // A handle that can't deliver input behaves like a quiet one: it waits the full time and reports
  // a time-out instead of failing early. A caller's read loop therefore does not spin on a bad
  // handle.
  struct Case {
    const char* name;
    HidHandle handle;
  } cases[] = {{"nothing arrives", reader},
               {"handle not open for reading", writer},
               {"handle closed", closed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t report[65];
    // The fill differs from zero, so a read that cleared the buffer on a time-out would be noticed
    // as well as one that wrote data.
    std::memset(report, 0xA5, sizeof report);
    uint32_t code = 0;
    // Only the lower bound is checked, because thread scheduling can make a wait longer than the
    // 40 ms asked for.
    EXPECT_GE(ElapsedMs([&] { code = bus.ReadInput(c.handle, report, sizeof report, 40); }), 40);
    EXPECT_EQ(code, kReadTimeout);
    for (uint8_t b : report) ASSERT_EQ(b, 0xA5);
  }

  // A report that comes after the time-out waits for the next read.
  ASSERT_TRUE(bus.InjectInput(id, Input(1, 0x77)));
  uint8_t report[65] = {};
  ASSERT_EQ(bus.ReadInput(reader, report, sizeof report, 0), kReadOk);
  EXPECT_EQ(report[0], 1);
  EXPECT_EQ(report[1], 0x77);

  // Reports already queued stay readable after the device left; then the
  // read waits out its time-out.
  ASSERT_TRUE(bus.InjectInput(id, Input(1, 0x78)));
  ASSERT_TRUE(bus.RemoveDevice(id));
  // A time-out of 0 shows that the report was already in the handle's queue: removing the device
  // does not empty it.
  ASSERT_EQ(bus.ReadInput(reader, report, sizeof report, 0), kReadOk);
  EXPECT_EQ(report[1], 0x78);
  uint32_t code = 0;
  EXPECT_GE(ElapsedMs([&] { code = bus.ReadInput(reader, report, sizeof report, 30); }), 30);
  EXPECT_EQ(code, kReadTimeout);
  bus.Close(reader);
  bus.Close(writer);
}

TEST(SimHidBus, AWaitingReadTakesAReportThatArrivesFromAnotherThread) {
  SimHidBus bus;
  const auto id = bus.AddDevice(Keyboard());
  const HidHandle reader =
      bus.Open(Keyboard().path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    // The stop flag lets the feeder finish early if the reading loop gives up, so the join below
    // does not have to wait for all 50 reports.
    for (uint8_t tag = 1; tag <= 50 && !stop; ++tag) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bus.InjectInput(id, Input(1, tag));
    }
  });
  std::vector<int> tags;
  uint8_t report[65];
  for (int i = 0; i < 50; ++i) {
    // Five seconds is far more than the feeder needs for one report. It is there so that a lost
    // wake-up ends in a failed check and not in a hung test.
    if (bus.ReadInput(reader, report, sizeof report, 5000) != kReadOk) break;
    tags.push_back(report[1]);
  }
  stop = true;
  // Must come before the ASSERT below. A failing ASSERT returns from the test, and destroying a
  // thread that has not been joined ends the whole process.
  feeder.join();
  ASSERT_EQ(tags.size(), 50u);
  // Tags run from 1, so entry i must hold i + 1; this catches lost, repeated and reordered reports
  // alike.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(tags[static_cast<size_t>(i)], i + 1);
  bus.Close(reader);
}

TEST(SimHidBus, ReadWaitFailuresOnDemandEndAtOnceAndTouchNothing) {
  SimHidBus bus;
  const auto id = bus.AddDevice(Keyboard());
  const HidHandle reader =
      bus.Open(Keyboard().path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  ASSERT_TRUE(bus.InjectInput(id, Input(1, 9)));
  SimBusFaults faults;
  // The number is used up by reads: the first two fail and the third works again without the
  // faults being reset.
  faults.read_wait_failures = 2;
  bus.SetFaults(faults);
  uint8_t report[65];
  std::memset(report, 0xA5, sizeof report);
  // A report is already queued, yet the failure wins and leaves it in place. The long time-out
  // would make the test stall for a minute if the failure were waited for.
  EXPECT_EQ(bus.ReadInput(reader, report, sizeof report, 60000), kReadWaitFailed);
  EXPECT_EQ(bus.ReadInput(reader, report, sizeof report, 60000), kReadWaitFailed);
  EXPECT_EQ(report[1], 0xA5);
  EXPECT_EQ(bus.ReadInput(reader, report, sizeof report, 0), kReadOk);  // still queued
  EXPECT_EQ(report[1], 9);
  // Failed reads are counted too: two failures and one success.
  EXPECT_EQ(bus.Stats().reads, 3u);
  bus.Close(reader);
}

TEST(SimHidBus, EveryWriteIsLoggedExactlyWithItsOutcome) {
  SimHidBus bus;
  const auto id = bus.AddDevice(Keyboard());
  const std::u16string path = Keyboard().path;
  const HidHandle writer = bus.Open(path, kHidAccessWrite, kShareAll, kHidOpenSynchronous);
  const HidHandle reader = bus.Open(path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  const std::vector<uint8_t> report = Pattern(65, 4);

  EXPECT_TRUE(bus.Write(writer, report.data(), 65));
  // A write shorter than the full report is accepted by this plain device, and the log must keep
  // 12 bytes, neither padded nor extended.
  EXPECT_TRUE(bus.Write(writer, report.data(), 12));
  EXPECT_FALSE(bus.Write(reader, report.data(), 65));  // not open for writing
  SimBusFaults faults;
  faults.write_fails = true;
  bus.SetFaults(faults);
  EXPECT_FALSE(bus.Write(writer, report.data(), 65));
  // Turns the write fault off, so that the next refusal is due to the removal alone.
  bus.SetFaults({});
  ASSERT_TRUE(bus.RemoveDevice(id));
  EXPECT_FALSE(bus.Write(writer, report.data(), 65));  // the device left
  EXPECT_FALSE(bus.Write(kInvalidHidHandle, report.data(), 1));

  const auto writes = bus.Writes();
  ASSERT_EQ(writes.size(), 6u);
  // One entry per write above, in call order: two good writes, then a read-only handle, the write
  // fault, the removed device and the invalid handle.
  const bool accepted[] = {true, true, false, false, false, false};
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].accepted, accepted[i]);
    // The first five writes went through handles opened on the keyboard, and the path is logged
    // even after that device left. The sixth used no real handle, so it has no path to log.
    EXPECT_EQ(writes[i].path, i < 5 ? path : u"");
  }
  EXPECT_EQ(writes[0].bytes, report);
  EXPECT_EQ(writes[1].bytes, std::vector<uint8_t>(report.begin(), report.begin() + 12));
  EXPECT_EQ(writes[0].handle, writer);
  EXPECT_EQ(bus.Stats().writes, 6u);
  bus.ClearWrites();
  EXPECT_TRUE(bus.Writes().empty());
  bus.Close(writer);
  bus.Close(reader);
}

TEST(SimHidBus, ArrivalsAndRemovalsReachRegisteredWindowsOnly) {
  SimHidBus bus;
  RecordingWindow registered, unregistered, top_level;
  // A broadcast target gets the general node change without registering. One arrival and one
  // removal give it the same event twice, with no hint of which of the two happened.
  bus.AddBroadcastTarget(&top_level);

  NotifyHandle reg = bus.RegisterNotifications(&registered);
  NotifyHandle other = bus.RegisterNotifications(&unregistered);
  ASSERT_NE(reg, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(reg, other);
  // Unregistering before the device arrives is what makes this window's empty event list
  // meaningful.
  bus.UnregisterNotifications(other);

  const auto id = bus.AddDevice(Keyboard());
  ASSERT_TRUE(bus.RemoveDevice(id));
  EXPECT_EQ(registered.Events(),
            (std::vector<uint32_t>{kDeviceArrival, kDeviceRemoveComplete}));
  EXPECT_TRUE(unregistered.Events().empty());
  EXPECT_EQ(top_level.Events(),
            (std::vector<uint32_t>{kDeviceNodesChanged, kDeviceNodesChanged}));

  bus.UnregisterNotifications(reg);
  bus.RemoveBroadcastTarget(&top_level);
  // Both windows have been taken off by now, so this arrival must leave their counts at the two
  // events from before.
  bus.AddDevice(Keyboard());
  EXPECT_EQ(registered.Events().size(), 2u);
  EXPECT_EQ(top_level.Events().size(), 2u);

  // Failures: no window, or the platform refuses.
  EXPECT_EQ(bus.RegisterNotifications(nullptr), nullptr);
  SimBusFaults faults;
  faults.register_fails = true;
  bus.SetFaults(faults);
  EXPECT_EQ(bus.RegisterNotifications(&registered), nullptr);
  bus.UnregisterNotifications(reg);  // already gone

  const SimBusStats stats = bus.Stats();
  // Refused attempts count as well: two that worked, one without a window and one refused by the
  // fault. The three unregistrations include the repeated one, which is the bad one.
  EXPECT_EQ(stats.registrations, 4u);
  EXPECT_EQ(stats.unregistrations, 3u);
  EXPECT_EQ(stats.bad_unregistrations, 1u);
  EXPECT_EQ(stats.active_registrations, 0u);
}

TEST(SimHidBus, AReceiverChangesItsInterfaceWithItsModeAndOldHandlesDie) {
  SimHidBus bus;
  RecordingWindow window;
  ASSERT_NE(bus.RegisterNotifications(&window), nullptr);
  ReceiverConfig config;
  // Keeps the receiver off the bus for a while after the mode change; the two absence checks after
  // the write look at that gap.
  config.reenumerate_delay_ms = 10;
  ReceiverModel& first = bus.AddReceiver(config);
  ReceiverModel& second = bus.AddReceiver(config);

  const SimDeviceInfo app = *bus.ReceiverInterface(first);
  EXPECT_EQ(app.vendor_id, 0x3A7C);
  EXPECT_EQ(app.product_id, 0x3109);
  EXPECT_NE(app.path, bus.ReceiverInterface(second)->path);  // two receivers, two paths

  const HidHandle writer = bus.Open(app.path, kHidAccessWrite, kShareAll, kHidOpenSynchronous);
  const HidHandle reader = bus.Open(app.path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  const std::vector<uint8_t> enter_boot = AppReport(12);
  // The interface disappears as part of this write, so it is already gone when the call returns.
  // The return to the bus happens later and has to be waited for.
  ASSERT_TRUE(bus.Write(writer, enter_boot.data(), 64));
  EXPECT_FALSE(bus.ReceiverInterface(first).has_value());
  EXPECT_FALSE(bus.Present(app.path));

  ASSERT_TRUE(first.WaitForBus(ReceiverMode::Boot, 5000));
  const SimDeviceInfo boot = *bus.ReceiverInterface(first);
  EXPECT_EQ(boot.product_id, 0x3208);
  EXPECT_NE(boot.path, app.path);
  // The receiver came back as a new device: the old handles reach nothing.
  const std::vector<uint8_t> query = BootReport(8);
  // The handle stays tied to the device that left. It does not follow the receiver to its new
  // path, so a user of the bus has to enumerate and open again.
  EXPECT_FALSE(bus.Write(writer, query.data(), 65));
  uint8_t report[65];
  EXPECT_EQ(bus.ReadInput(reader, report, sizeof report, 20), kReadTimeout);

  // The window was registered before either receiver was added, so the list starts with their two
  // arrivals; the removal and the new arrival belong to the mode change.
  EXPECT_EQ(window.Events(), (std::vector<uint32_t>{kDeviceArrival, kDeviceArrival,
                                                    kDeviceRemoveComplete, kDeviceArrival}));
  // The second receiver sits last in the enumeration now.
  const auto devices = bus.Devices();
  ASSERT_EQ(devices.size(), 2u);
  // The receiver that changed mode is appended on its return, so the untouched one moves up to
  // index 0 and the boot interface follows at index 1.
  EXPECT_EQ(devices[1].path, boot.path);
  bus.Close(writer);
  bus.Close(reader);
}

TEST(SimHidBus, AReceiverTakesOnlyReportsThatFitItsMode) {
  SimHidBus bus;
  ReceiverModel& receiver = bus.AddReceiver({});
  const std::u16string path = bus.ReceiverInterface(receiver)->path;
  const HidHandle writer = bus.Open(path, kHidAccessWrite, kShareAll, kHidOpenSynchronous);
  const HidHandle reader = bus.Open(path, kHidAccessRead, kShareAll, kHidOpenOverlapped);

  const std::vector<uint8_t> boot_query = BootReport(8);
  // A receiver that has just been added expects application reports, so a boot report is refused
  // although the handle and the device are both in order.
  EXPECT_FALSE(bus.Write(writer, boot_query.data(), 65));
  const std::vector<uint8_t> app_query = AppReport(257, 8, 8);
  ASSERT_TRUE(bus.Write(writer, app_query.data(), 64));
  uint8_t report[65] = {};
  ASSERT_EQ(bus.ReadInput(reader, report, sizeof report, 0), kReadOk);  // answered at once
  EXPECT_EQ(report[0], 0x02);
  // The answer repeats the command number as two bytes at offset 4. 257 is 0x0101, so bytes 4 and
  // 5 both hold 1.
  EXPECT_EQ(LoadLe16(report + 4), 257);
  // The receiver logs what reaches it before judging it: the refused boot report comes first,
  // followed by the accepted query.
  EXPECT_EQ(receiver.OutputLog(), (std::vector<std::vector<uint8_t>>{boot_query, app_query}));
  bus.Close(writer);
  bus.Close(reader);
}

// A long run keeps no logs, and the receiver answers as before.
TEST(SimHidBus, WithoutLogsAReceiverStillAnswersAndNothingIsKept) {
  SimHidBus bus;
  // There are two separate switches: this one covers the bus's write and transfer logs, and the
  // receiver's own output log is turned off in its configuration.
  bus.KeepLogs(false);
  ReceiverConfig config;
  config.keep_output_log = false;
  ReceiverModel& receiver = bus.AddReceiver(config);
  const std::u16string path = bus.ReceiverInterface(receiver)->path;
  const HidHandle writer = bus.Open(path, kHidAccessWrite, kShareAll, kHidOpenSynchronous);
  const HidHandle reader = bus.Open(path, kHidAccessRead, kShareAll, kHidOpenOverlapped);
  const std::vector<uint8_t> app_query = AppReport(257, 8, 8);
  ASSERT_TRUE(bus.Write(writer, app_query.data(), 64));
  uint8_t report[65] = {};
  ASSERT_EQ(bus.ReadInput(reader, report, sizeof report, 0), kReadOk);
  EXPECT_EQ(LoadLe16(report + 4), 257);
  EXPECT_TRUE(bus.Writes().empty());
  EXPECT_TRUE(bus.Transfers().empty());
  EXPECT_TRUE(receiver.OutputLog().empty());
  // The counters do not depend on the logs, so a long run can still be checked by its totals.
  EXPECT_EQ(bus.Stats().writes, 1u);
  EXPECT_EQ(receiver.CommandCount(257), 1u);
  bus.Close(writer);
  bus.Close(reader);
}

TEST(SimHidBus, DestroyingTheBusStopsItsReceiversWithoutEvents) {
  // Declared outside the inner block so that it outlives the bus and can still be asked for events
  // after the bus is destroyed.
  RecordingWindow window;
  {
    SimHidBus bus;
    ReceiverConfig config;
    // Gives the receiver work of its own every millisecond, so that it is active when the bus is
    // torn down.
    config.unrelated_input_interval_ms = 1;
    ReceiverModel& receiver = bus.AddReceiver(config);
    // Has to be in place before the query is written, since it is meant to act on the answer to
    // that query.
    receiver.AddFault({FaultAction::Late, kAnyCommand, 1, 0, false, 60000});
    const std::u16string path = bus.ReceiverInterface(receiver)->path;
    const HidHandle writer = bus.Open(path, kHidAccessWrite, kShareAll, 0);
    const std::vector<uint8_t> query = AppReport(257, 8, 8);
    ASSERT_TRUE(bus.Write(writer, query.data(), 64));
    // Registered only now, after the receiver was added, so its arrival is not recorded. An event
    // in the list could then only come from the teardown.
    ASSERT_NE(bus.RegisterNotifications(&window), nullptr);
    // Leaves time for a few of the 1 ms input intervals to pass before the block ends and destroys
    // the bus, with the handle and the registration still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(window.Events().empty());
}

}  // namespace
