// The update end to end: the dialog on the headless toolkit, the receiver
// simulated, the worker real. The typical run, each way an update can fail,
// the progress arithmetic, and the limits around the worker (one at a time,
// device changes held, closing deferred).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "protocol/transactions.h"
#include "ui/lang.h"
#include "common/update_fixture.h"

namespace {

// Long enough for a change to the file at 0x1800 in the middle of the write.
constexpr uint32_t kLongRegion = 0x2000;

size_t SuccessMessages(const HeadlessToolkit& toolkit) {
  const auto boxes = toolkit.MessageBoxes();
  return static_cast<size_t>(std::count_if(boxes.begin(), boxes.end(), [](const MessageBoxCall& m) {
    return m.text == kSuccess;
  }));
}

FileDialogResult Choose(const std::u16string& path) { return FileDialogResult{kIdOk, path}; }

// Index of the first event matching, or -1.
int IndexOf(const std::vector<HeadlessEvent>& events,
            const std::function<bool(const HeadlessEvent&)>& match, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i) {
    if (match(events[i])) return static_cast<int>(i);
  }
  return -1;
}

bool ZoneHolds(const ReceiverModel& receiver, const DatFile& dat) {
  return ZoneHoldsImage(receiver, dat, kZone);
}

TEST(UpdateRun, TypicalRunFromApplicationModeToTheNewVersion) {
  TempDir dir;
  DialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kLongRegion);
  const std::u16string path = WriteDat(dir, "new.dat", dat);
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) { return Choose(path); });
  ASSERT_NO_FATAL_FAILURE(h.Start());

  ASSERT_TRUE(h.Control(IDC_USB_UPDATE).enabled);
  EXPECT_EQ(h.State().title, u"Vantrel Update v2.15");
  h.window->Click(IDC_USB_UPDATE);

  ASSERT_TRUE(h.WaitForUpdateEnd());
  // Back in application mode, the dialog follows: button on, new version.
  ASSERT_TRUE(receiver.WaitForBus(ReceiverMode::Application, 10000));
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return s.Control(IDC_USB_UPDATE).enabled;
  }));
  EXPECT_EQ(h.OnUi<uint32_t>([&] { return h.dlg->Session().AppVersion(); }), 0xD7u);

  EXPECT_EQ(receiver.CommandCount(CMD_ENTER_BOOT), 1u);
  EXPECT_EQ(receiver.Erases(), 1u);
  EXPECT_EQ(receiver.CommandCount(CMD_WRITE_FLASH), (kLongRegion + 45) / 46);
  EXPECT_EQ(receiver.CommandCount(CMD_RESET), 1u);
  EXPECT_TRUE(ZoneHolds(receiver, dat));

  const auto boxes = h.toolkit.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u"New firmware 2.15 and current is 2.10\n");
  EXPECT_EQ(boxes[1].text, kSuccess);
  EXPECT_EQ(boxes[1].caption, u"Vantrel Update v2.15");
  EXPECT_EQ(boxes[1].buttons, MessageBoxButtons::Ok);

  // After the success message: the label shown, the button disabled; the bar
  // was set back to 0 before it.
  const auto events = h.window->Events();
  const int message = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == HeadlessEvent::Kind::MessageBox && e.text == kSuccess;
  });
  ASSERT_GE(message, 0);
  int last_position = -1;
  for (int i = 0; i < message; ++i) {
    if (events[static_cast<size_t>(i)].kind == HeadlessEvent::Kind::Position) last_position = i;
  }
  ASSERT_GE(last_position, 0);
  EXPECT_EQ(events[static_cast<size_t>(last_position)].value, 0);
  const int shown = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == HeadlessEvent::Kind::Show && e.control_id == IDC_STATIC && e.value == 1;
  }, static_cast<size_t>(message));
  const int disabled = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == HeadlessEvent::Kind::Enable && e.control_id == IDC_USB_UPDATE && e.value == 0;
  }, static_cast<size_t>(shown));
  EXPECT_EQ(shown, message + 1);
  EXPECT_EQ(disabled, shown + 1);

  const HeadlessWindowState s = h.State();
  EXPECT_TRUE(s.Control(IDC_STATIC).visible);
  EXPECT_EQ(s.Control(IDC_PROGRESS).position, 0);
  EXPECT_EQ(s.thread_violations, 0u);
  EXPECT_EQ(h.toolkit.ThreadsStarted(), 1u);
  EXPECT_EQ(h.toolkit.FilesOpen(), 0u);
  EXPECT_EQ(h.trace.Count("appZoneAddr 0x4000 eraseUnitSize 0x400\r\n"), 1u);
  EXPECT_EQ(h.trace.Count("-ResetGamepad"), 1u);
  EXPECT_EQ(h.trace.Count("crc != file_crc \n"), 0u);
}

TEST(UpdateRun, ReceiverInBootModeAtStartUpdatesWithoutAClick) {
  TempDir dir;
  DialogHarness h(kLangChinesePrc);
  ReceiverModel& receiver = h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  const DatFile dat = MakeDat(0x000100D7, 0x600A, kZone, kLongRegion);
  const std::u16string path = WriteDat(dir, "new.dat", dat);
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) { return Choose(path); });
  ASSERT_NO_FATAL_FAILURE(h.Start());
  ASSERT_TRUE(h.WaitForUpdateEnd());
  EXPECT_TRUE(h.EventsOf(HeadlessEvent::Kind::Click).empty());
  EXPECT_TRUE(ZoneHolds(receiver, dat));
  const auto boxes = h.toolkit.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  // No version was read in application mode.
  EXPECT_EQ(boxes[0].text, u"升级新固件 2.15 beta1 当前版本为 未知（引导程序）\n");
  EXPECT_EQ(boxes[1].text, u"\n 升级成功。 \n");
  EXPECT_EQ(h.Control(IDC_STATIC).text, u"升级成功。");
}

// --- failures ------------------------------------------------------------------------

struct Scenario {
  DialogHarness& h;
  ReceiverModel& receiver;
  const TempDir& dir;
  DatFile dat;
  std::u16string path;  // what the file dialog answers; empty: cancel
};

struct FailureCase {
  const char* name;
  std::function<void(Scenario&)> setup;
  uint32_t erase_commands;               // CMD_ERASE received
  bool button_disabled;                  // by the worker
  std::vector<std::string> traces;       // each present
  std::u16string message;                // the last message box, if any besides the confirmation
  // Refused for the zone alone: told to restart unerased, and offered again
  // once back in application mode.
  bool restarted = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t kRegionStart = 28 + kZone;

std::vector<FailureCase> FailureCases() {
  auto fault = [](FaultAction action, int code, uint32_t from = 1) {
    return [=](Scenario& s) { s.receiver.AddFault(ReceiverFault{action, code, from, 0, false, 0, 0}); };
  };
  auto hook = [](uint32_t open, std::function<std::optional<int64_t>(const FileReadCall&)> f) {
    return [=](Scenario& s) {
      s.h.toolkit.SetReadHook([=](const FileReadCall& c) {
        return c.open_number == open ? f(c) : std::nullopt;
      });
    };
  };
  auto header = [](uint32_t image_end) {
    return [=](Scenario& s) { s.dat.header.image_end = image_end; };
  };
  return {
      {"CancelledFileDialog", [](Scenario& s) { s.path.clear(); }, 0, false, {}, u""},
      {"FileDoesNotOpen",
       [](Scenario& s) { s.path = Utf8ToUtf16((s.dir.Path() / "missing.dat").string()); }, 0,
       false, {}, u""},
      {"WrongType", [](Scenario& s) { s.dat.header.firmware_type = 0x6011; }, 0, false, {},
       u"The firmware type is error!\n"},
      {"ShortHeader", [](Scenario& s) { s.dat.cut_to = 20; }, 0, false, {},
       u"The firmware file is too short!\n"},
      {"CancelOnConfirmation",
       [](Scenario& s) {
         s.h.toolkit.SetMessageBoxAnswer([](const MessageBoxCall& m) {
           return m.buttons == MessageBoxButtons::OkCancel ? kIdCancel : kIdOk;
         });
       },
       0, false, {"MessageBox == IDCANCEL\n"}, u""},
      {"ChannelsDoNotOpen",
       [](Scenario& s) {
         // The probe opened them; the worker's own opening fails.
         s.h.toolkit.SetFileDialogAnswer([&s](const FileDialogRequest&) {
           const auto boot = s.h.bus.ReceiverInterface(s.receiver);
           s.h.bus.SetDeviceFaults(boot->path, SimDeviceFaults{kHidAccessRead | kHidAccessWrite});
           return Choose(s.path);
         });
       },
       0, true, {}, u""},
      {"ZoneQueryFails", fault(FaultAction::Silent, CMD_GET_ZONE_INFO), 0, true, {}, u""},
      {"ImageEndZero", header(0), 0, true, {}, u""},
      {"RegionEmpty", header(kZone), 0, true, {"appZoneAddr 0x4000 eraseUnitSize 0x400\r\n"},
       u"The firmware image does not reach the application zone!\n", true},
      {"RegionNegative", header(0x100), 0, true, {},
       u"The firmware image does not reach the application zone!\n"},
      {"RegionPastEndOfFile", [](Scenario& s) { s.dat.cut_to = kRegionStart + kLongRegion - 1; }, 0,
       true, {}, u"The firmware file is too short!\n"},
      // Such an image always fails the CRC check after the erase.
      {"RegionShorterThanTheCrcRange", header(kZone + 4095), 0, true, {},
       u"The firmware image is shorter than the 4096 bytes of the CRC check!\n", true},
      {"RegionTooLargeToHold", header(kMaxImageBytes + 1), 0, true, {},
       u"The firmware image is too large!\n"},
      // The whole file is read when it is chosen: an image that cannot be
      // read ends the update there, before anything is asked of the
      // receiver.
      {"ImageUnreadable",
       hook(1, [](const FileReadCall& c) {
         return c.offset >= 28 ? std::optional<int64_t>(-1) : std::nullopt;
       }),
       0, false, {}, u"The firmware file cannot be read!\n"},
      {"EraseFails", fault(FaultAction::Silent, CMD_ERASE), 1, true, {}, u""},
      {"BlockWriteFails", fault(FaultAction::Silent, CMD_WRITE_FLASH, 5), 1, true, {"-----------"},
       u""},
      {"FinishFails", fault(FaultAction::Silent, CMD_WRITE_FINISH), 1, true, {"-ResetGamepad"},
       u""},
      {"CrcCheckFails", fault(FaultAction::Silent, CMD_CHECK_CRC), 1, true, {}, u""},
      {"CrcDiffers", fault(FaultAction::CorruptCrc, CMD_CHECK_CRC), 1, true, {"crc != file_crc \n"},
       u""},
  };
}

class UpdateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailure, EndsAtItsStageWithNothingDoneAfterIt) {
  const FailureCase& c = GetParam();
  TempDir dir;
  DialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  Scenario s{h, receiver, dir, MakeDat(0xD7, 0x600A, kZone, kLongRegion), u""};
  s.path = Utf8ToUtf16((dir.Path() / "new.dat").string());
  h.toolkit.SetFileDialogAnswer([&s](const FileDialogRequest&) {
    return s.path.empty() ? FileDialogResult{} : Choose(s.path);
  });
  c.setup(s);
  WriteDat(dir, "new.dat", s.dat);
  ASSERT_NO_FATAL_FAILURE(h.Start([](CUpdateDlg& dlg) { dlg.Session().erase_wait_limit_ms = 300; }));
  ASSERT_TRUE(h.WaitForUpdateEnd());
  if (c.restarted) {
    ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& st) {
      return st.Control(IDC_USB_UPDATE).enabled;
    }));
  }

  EXPECT_EQ(receiver.CommandCount(CMD_ERASE), c.erase_commands);
  if (c.erase_commands == 0) {
    EXPECT_EQ(receiver.Erases(), 0u);
  }
  EXPECT_EQ(receiver.CommandCount(CMD_RESET), c.restarted ? 1u : 0u);
  EXPECT_EQ(receiver.Mode(), c.restarted ? ReceiverMode::Application : ReceiverMode::Boot);
  EXPECT_EQ(SuccessMessages(h.toolkit), 0u);
  const HeadlessWindowState state = h.State();
  EXPECT_FALSE(state.Control(IDC_STATIC).visible);
  EXPECT_EQ(h.trace.Count("-ResetGamepad"), c.name == std::string("FinishFails") ? 1u : 0u);

  const auto events = h.window->Events();
  const int chosen = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == HeadlessEvent::Kind::FileDialog;
  });
  ASSERT_GE(chosen, 0);
  const int disabled = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == HeadlessEvent::Kind::Enable && e.control_id == IDC_USB_UPDATE && e.value == 0;
  }, static_cast<size_t>(chosen));
  EXPECT_EQ(disabled >= 0, c.button_disabled);
  // The receiver waits in its boot loader: the hint says so, and the button
  // takes the update up again, once it can be opened. One restarted is
  // back in application mode: the instructions, and the button for it.
  const bool reachable = c.name != std::string("ChannelsDoNotOpen");
  EXPECT_EQ(state.Control(IDC_USB_UPDATE).enabled, reachable);
  EXPECT_EQ(state.Control(IDC_HINT).text,
            !reachable || c.restarted ? En(kTextHint)
            : c.erase_commands != 0 ? En(kTextStoppedRetry)
                                    : En(kTextInBootLoader));

  for (const std::string& line : c.traces) EXPECT_GE(h.trace.Count(line), 1u) << line;
  const auto boxes = h.toolkit.MessageBoxes();
  if (!c.message.empty()) {
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, c.message);
    EXPECT_EQ(boxes.back().caption, u"Vantrel Update v2.15");
    EXPECT_EQ(boxes.back().buttons, MessageBoxButtons::Ok);
  } else {
    for (const auto& m : boxes) EXPECT_EQ(m.buttons, MessageBoxButtons::OkCancel);
  }
  // Later stages never ran.
  if (c.erase_commands == 0) {
    EXPECT_EQ(receiver.CommandCount(CMD_WRITE_FLASH), 0u);
  }
  EXPECT_EQ(h.toolkit.FilesOpen(), 0u);
  EXPECT_EQ(state.thread_violations, 0u);
  EXPECT_EQ(h.toolkit.ThreadsStarted(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stages, UpdateFailure, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(UpdateFailureDetail, WriteLoopStopsAtTheFailingBlock) {
  TempDir dir;
  DialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  const std::u16string path = WriteDat(dir, "new.dat", MakeDat(0xD7, 0x600A, kZone, kLongRegion));
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) { return Choose(path); });
  // The eleventh block is never answered.
  receiver.AddFault(ReceiverFault{FaultAction::Silent, CMD_WRITE_FLASH, 11, 0, false, 0, 0});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  ASSERT_TRUE(h.WaitForUpdateEnd());
  // Ten blocks were accepted, the eleventh went out once, nothing after it.
  EXPECT_EQ(receiver.CommandCount(CMD_WRITE_FLASH), 11u);
  EXPECT_EQ(receiver.CommandCount(CMD_WRITE_FINISH), 0u);
  EXPECT_EQ(h.OnUi<UpdateOutcome>([&] { return h.dlg->m_UpdateOutcome; }),
            UpdateOutcome::WriteFailed);
}

// What happens to the file once the receiver is being erased never reaches
// the receiver: the update writes, sums and checks the bytes it read before
// the erase, so the flash ends up equal to those bytes or the update fails.
TEST(UpdateFailureDetail, FileChangedDuringTheEraseIsNotWhatGetsWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      // Past the 4096 bytes the CRC covers: only the checked copy tells.
      {"bytes past the CRC range rewritten",
       [](const std::filesystem::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(kRegionStart + 0x1800));
         f.write("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
       }},
      {"cut short", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 100); }},
      // Another version written over the confirmed one.
      {"replaced", [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(5000, '\x77');
       }},
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DialogHarness h;
    ReceiverConfig config = TestReceiver(ReceiverMode::Boot);
    config.erase_time_ms = 400;
    ReceiverModel& receiver = h.AddReceiver(config);
    const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kLongRegion);
    const std::u16string path = WriteDat(dir, "new.dat", dat);
    h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) { return Choose(path); });
    ASSERT_NO_FATAL_FAILURE(h.Start());
    ASSERT_TRUE(Eventually([&] { return receiver.CommandCount(CMD_ERASE) == 1; }));
    c.change(dir.Path() / "new.dat");

    ASSERT_TRUE(h.WaitForUpdateEnd());
    EXPECT_TRUE(ZoneHolds(receiver, dat));
    EXPECT_TRUE(receiver.UpdateVerified());
    EXPECT_EQ(SuccessMessages(h.toolkit), 1u);
    EXPECT_EQ(h.toolkit.FilesOpen(), 0u);
  }
}

// --- progress ---------------------------------------------------------------------------

struct ProgressRun {
  std::vector<int> positions;
  uint32_t bytes_done = 0;
  uint32_t blocks = 0;
  std::vector<uint8_t> zone;
};

// An update of a `region`-byte region from a file that goes on `extra_bytes`
// past it.
ProgressRun RunWithRegion(DialogHarness& h, const TempDir& dir, uint32_t region,
                          size_t extra_bytes) {
  ReceiverModel& receiver = h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  DatFile dat = MakeDat(0xD7, 0x600A, kZone, region);
  dat.image.resize(dat.image.size() + extra_bytes, 0x5A);
  const std::u16string path = WriteDat(dir, "p.dat", dat);
  h.toolkit.SetFileDialogAnswer([path](const FileDialogRequest&) { return Choose(path); });
  h.Start();
  EXPECT_TRUE(h.WaitForUpdateEnd());
  ProgressRun run;
  for (const auto& e : h.EventsOf(HeadlessEvent::Kind::Position)) run.positions.push_back(e.value);
  run.bytes_done = h.OnUi<uint32_t>([&] { return h.dlg->Session().BytesDone(); });
  run.blocks = receiver.CommandCount(CMD_WRITE_FLASH);
  run.zone = receiver.Zone();
  return run;
}

TEST(UpdateProgress, FileEndingAtTheRegionEndStopsTheBarShortOf100) {
  TempDir dir;
  DialogHarness h;
  CaptureTraceSink* trace = &h.trace;
  const ProgressRun run = RunWithRegion(h, dir, 0xC000, 0);
  EXPECT_EQ(run.blocks, 1069u);
  EXPECT_EQ(trace->Count("BootWriteFlash 0xbfe8 len 0x18\r\n"), 1u);
  EXPECT_EQ(run.bytes_done, 49106u);
  ASSERT_GE(run.positions.size(), 3u);
  EXPECT_EQ(run.positions.back(), 0);
  EXPECT_EQ(run.positions[run.positions.size() - 2], 99);
  EXPECT_TRUE(std::is_sorted(run.positions.begin() + 1, run.positions.end() - 1));
  EXPECT_EQ(trace->Count("writeOffset : 49152---fileSize : 49152  \n"), 1u);
  EXPECT_EQ(SuccessMessages(h.toolkit), 1u);
}

// Bytes after image_end are not the image: the last block stops there, and
// the zone past the region keeps what the erase left.
TEST(UpdateProgress, LastBlockEndsAtImageEndWhenTheFileGoesOn) {
  TempDir dir;
  DialogHarness h;
  CaptureTraceSink* trace = &h.trace;
  const ProgressRun run = RunWithRegion(h, dir, 0xC000, 100);
  EXPECT_EQ(trace->Count("BootWriteFlash 0xbfe8 len 0x18\r\n"), 1u);
  EXPECT_EQ(trace->Count("writeOffset : 49152---fileSize : 49152  \n"), 1u);
  EXPECT_EQ(SuccessMessages(h.toolkit), 1u);
  const std::vector<uint8_t>& zone = run.zone;
  ASSERT_GE(zone.size(), 0xC000u + 22);
  EXPECT_TRUE(std::none_of(zone.begin() + 0xC000, zone.begin() + 0xC000 + 22,
                           [](uint8_t b) { return b == 0x5A; }));
}

TEST(UpdateProgress, SixteenByteBlockGetsAnExtraProgressLine) {
  TempDir dir;
  DialogHarness h;
  CaptureTraceSink* trace = &h.trace;
  RunWithRegion(h, dir, 46 * 100 + 16, 0);
  const auto lines = trace->Lines();
  const auto at = std::find(lines.begin(), lines.end(), "BootWriteFlash 0x11f8 len 0x10\r\n");
  ASSERT_NE(at, lines.end());
  // m_BytesDone is 4600 - 46 + 16 before it: 4570 * 100 / 4616.
  EXPECT_EQ(*(at - 1), "progress : 99  \n");
  EXPECT_EQ(*(at - 2), "writeOffset : 4600---fileSize : 4616  \n");
  EXPECT_EQ(trace->Count("progress : 99  \n"), 3u);
}

// --- the worker's limits -----------------------------------------------------------------

TEST(UpdateWorker, DeviceChangesDuringAnUpdateStartNoSecondWorkerAndAreNotLost) {
  TempDir dir;
  DialogHarness h;
  ReceiverConfig config = TestReceiver(ReceiverMode::Boot);
  config.erase_time_ms = 300;
  ReceiverModel& receiver = h.AddReceiver(config);
  const std::u16string path = WriteDat(dir, "new.dat", MakeDat(0xD7, 0x600A, kZone, kLongRegion));
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) { return Choose(path); });
  // The changes come while the worker waits for the confirmation, so they
  // reach the dialog while it runs however slowly either thread goes; the
  // searches are counted then and when the worker has been handed back.
  size_t searches = 0, searches_at_end = 0, changes_at_end = 0;
  uint32_t workers_at_end = 0;
  h.toolkit.SetMessageBoxAnswer([&](const MessageBoxCall& m) {
    if (m.buttons == MessageBoxButtons::OkCancel) {
      searches = h.trace.Count("My Device detected.\n");
      for (uint32_t event :
           {kDeviceArrival, kDeviceArrival, kDeviceNodesChanged, kDeviceRemoveComplete}) {
        h.window->PostDeviceChange(event, 0);
      }
    }
    return kIdOk;
  });
  ASSERT_NO_FATAL_FAILURE(h.Start([&](CUpdateDlg& dlg) {
    dlg.m_UpdateFinishedHook = [&](UpdateOutcome) {
      searches_at_end = h.trace.Count("My Device detected.\n");
      workers_at_end = h.toolkit.ThreadsStarted();
      changes_at_end = h.State().device_changes_delivered;
    };
  }));

  ASSERT_TRUE(h.WaitForUpdateEnd());
  // Held: the four (and the receiver's own restart) reached the dialog
  // before the worker was handed back, and no search ran meanwhile.
  EXPECT_GE(changes_at_end, 4u);
  EXPECT_EQ(searches_at_end, searches);
  EXPECT_EQ(workers_at_end, 1u);
  EXPECT_EQ(SuccessMessages(h.toolkit), 1u);
  // The receiver restarts in application mode; the dialog follows it.
  ASSERT_TRUE(receiver.WaitForBus(ReceiverMode::Application, 10000));
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return s.Control(IDC_USB_UPDATE).enabled;
  }));
  EXPECT_EQ(h.OnUi<uint32_t>([&] { return h.dlg->Session().AppVersion(); }), 0xD7u);
  EXPECT_EQ(h.toolkit.ThreadsStarted(), 1u);
  EXPECT_EQ(h.toolkit.MaxThreadsRunning(), 1u);
}

TEST(UpdateWorker, HeldArrivalAfterAFailedUpdateProbesOnceMore) {
  TempDir dir;
  DialogHarness h;
  ReceiverConfig config = TestReceiver(ReceiverMode::Boot);
  config.erase_time_ms = 300;
  ReceiverModel& receiver = h.AddReceiver(config);
  receiver.AddFault(ReceiverFault{FaultAction::CorruptCrc, CMD_CHECK_CRC, 1, 0, false, 0, 0});
  const std::u16string path = WriteDat(dir, "new.dat", MakeDat(0xD7, 0x600A, kZone, kLongRegion));
  int dialogs = 0;
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) {
    return ++dialogs == 1 ? Choose(path) : FileDialogResult{};
  });
  // The arrival comes while the first worker waits for the confirmation:
  // it reaches the dialog while that worker runs, whatever the pace of
  // either thread.
  h.toolkit.SetMessageBoxAnswer([&](const MessageBoxCall& m) {
    if (m.buttons == MessageBoxButtons::OkCancel) h.window->PostDeviceChange(kDeviceArrival, 0);
    return kIdOk;
  });
  // What the dialog had seen when the first worker was handed back.
  std::vector<HeadlessWindowState> at_end;
  ASSERT_NO_FATAL_FAILURE(h.Start([&](CUpdateDlg& dlg) {
    dlg.m_UpdateFinishedHook = [&](UpdateOutcome) { at_end.push_back(h.State()); };
  }));
  // The receiver is still in boot mode when the first worker ends: the held
  // arrival probes it and a second worker starts, after the first.
  ASSERT_TRUE(h.WaitForUpdateEnd(2));
  ASSERT_EQ(at_end.size(), 2u);
  EXPECT_EQ(at_end[0].device_changes_delivered, 1u);
  EXPECT_EQ(at_end[0].file_dialogs, 1u);
  EXPECT_EQ(h.State().file_dialogs, 2u);
  EXPECT_EQ(h.toolkit.MaxThreadsRunning(), 1u);
  EXPECT_EQ(receiver.CommandCount(CMD_ERASE), 1u);
}

TEST(UpdateWorker, ClosingDuringTheFileChoiceStopsBeforeTheErase) {
  TempDir dir;
  DialogHarness h;
  ReceiverConfig config = TestReceiver(ReceiverMode::Boot);
  config.erase_time_ms = 300;
  ReceiverModel& receiver = h.AddReceiver(config);
  const DatFile dat = MakeDat(0xD7, 0x600A, kZone, kLongRegion);
  const std::u16string path = WriteDat(dir, "new.dat", dat);
  // Escape, then Enter, while the worker waits for the file: both reach the
  // dialog before the worker's next call to it (the confirmation), however
  // slowly either thread goes.
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) {
    h.window->PressEscape();
    h.window->PressEnter();
    return Choose(path);
  });
  h.toolkit.SetMessageBoxAnswer([&](const MessageBoxCall&) { return kIdOk; });
  ASSERT_NO_FATAL_FAILURE(h.Start());

  ASSERT_TRUE(h.window->WaitUntilEnded(kWait));
  h.ui.join();
  // The first close asked for is the one carried out; it stops the update
  // at its next safe point, before the erase: the hint says where the
  // receiver waits, and then the window goes, without a success.
  EXPECT_EQ(h.result, kIdCancel);
  const auto events = h.window->Events();
  const int escape = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == HeadlessEvent::Kind::Cancel;
  });
  const int enter = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == HeadlessEvent::Kind::Ok;
  });
  const int said = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == HeadlessEvent::Kind::Text && e.control_id == IDC_HINT &&
           e.text == En(kTextStoppedRetry);
  });
  const int success = IndexOf(events, [](const HeadlessEvent& e) {
    return e.kind == HeadlessEvent::Kind::MessageBox && e.text == kSuccess;
  });
  ASSERT_GE(escape, 0);
  EXPECT_GT(enter, escape);
  EXPECT_GT(said, enter);
  EXPECT_EQ(success, -1);
  EXPECT_EQ(events.back().kind, HeadlessEvent::Kind::Ended);
  EXPECT_EQ(events.back().value, kIdCancel);
  EXPECT_EQ(receiver.CommandCount(CMD_ERASE), 0u);
  EXPECT_EQ(receiver.Mode(), ReceiverMode::Boot);
  EXPECT_EQ(h.toolkit.ThreadsRunning(), 0u);
  h.dlg.reset();
}

}  // namespace
