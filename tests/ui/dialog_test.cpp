// The main dialog: its state at start, the device-change table, the button,
// the default OK and Cancel handling, and the painting of the minimised icon.
#include <gtest/gtest.h>

#include "protocol/transactions.h"
#include "ui/control.h"
#include "ui/lang.h"
#include "common/update_fixture.h"

namespace {

size_t CountRaw(const CaptureTraceSink& trace, const std::string& line) { return trace.Count(line); }

class StartTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(StartTest, WithoutReceiverEverythingIsInItsStartState) {
  const bool chinese = GetParam() == kLangChinesePrc;
  DialogHarness h(GetParam());
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const HeadlessWindowState s = h.State();
  const auto text = [&](int offset) { return chinese ? Zh(offset) : En(offset); };
  EXPECT_EQ(s.title, u"Vantrel Update v2.15");
  EXPECT_FALSE(s.Control(IDC_USB_UPDATE).enabled);
  EXPECT_EQ(s.Control(IDC_USB_UPDATE).text, text(kTextUsbUpdate));
  EXPECT_FALSE(s.Control(IDC_STATIC).visible);
  EXPECT_EQ(s.Control(IDC_STATIC).text, text(kTextUpgraded));
  EXPECT_EQ(s.Control(IDC_HINT).text, text(kTextHint));
  EXPECT_EQ(s.Control(IDC_NOTE).text, chinese ? u"" : u"      (*^__^*)");
  EXPECT_EQ(s.Control(IDC_PROGRESS).range_lower, 0);
  EXPECT_EQ(s.Control(IDC_PROGRESS).range_upper, 100);
  EXPECT_EQ(s.Control(IDC_PROGRESS).position, 0);
  // Large icon, then small.
  const auto icons = h.EventsOf(HeadlessEvent::Kind::Icon);
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].value, 1);
  EXPECT_EQ(icons[1].value, 0);
  // The title comes last, after the search for the receiver.
  EXPECT_EQ(h.window->Events().back().kind, HeadlessEvent::Kind::Title);
  EXPECT_EQ(h.OnUi<uint32_t>([&] { return h.dlg->Session().AppVersion(); }), VERSION_NONE);
  EXPECT_EQ(h.OnUi<uint16_t>([&] { return h.dlg->Session().Kind(); }), KIND_NONE);
  EXPECT_EQ(s.thread_violations, 0u);
  h.Stop();
}

INSTANTIATE_TEST_SUITE_P(Languages, StartTest, ::testing::Values(0x0409, 0x0804, 0x0404));

// The update sets the bar once a block; only a new position reaches the
// user-interface thread, and a new range lets the next position through.
TEST(DialogControls, TheBarIsCarriedOverOnlyWhenItsPositionChanges) {
  DialogHarness h;
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const size_t before = h.EventsOf(HeadlessEvent::Kind::Position, IDC_PROGRESS).size();
  CControl* bar = h.OnUi<CControl*>([&] { return h.dlg->ProgressBar(); });
  ASSERT_NE(bar, nullptr);
  for (int position : {0, 5, 5, 6}) bar->SetPos(position);  // 0: set by the start already
  bar->SetRange(0, 100);
  bar->SetPos(6);
  std::vector<int> carried;
  const auto events = h.EventsOf(HeadlessEvent::Kind::Position, IDC_PROGRESS);
  for (size_t i = before; i < events.size(); ++i) carried.push_back(events[i].value);
  EXPECT_EQ(carried, (std::vector<int>{5, 6, 6}));
  EXPECT_EQ(h.State().Control(IDC_PROGRESS).position, 6);
}

TEST(DialogStart, ApplicationModeReceiverEnablesTheButton) {
  DialogHarness h;
  ReceiverConfig config = TestReceiver();
  config.product_code = 0x6011;
  config.app_version = 0x800300D7;
  h.AddReceiver(config);
  ASSERT_NO_FATAL_FAILURE(h.Start());
  EXPECT_TRUE(h.Control(IDC_USB_UPDATE).enabled);
  EXPECT_EQ(h.OnUi<uint32_t>([&] { return h.dlg->Session().AppVersion(); }), 0x000300D7u);
  EXPECT_EQ(h.OnUi<uint16_t>([&] { return h.dlg->Session().Kind(); }), KIND_6011);
  EXPECT_EQ(h.trace.Count("dev_info_ptr vid 0x3a7c  pid 0x3109\n"), 1u);
  EXPECT_EQ(h.trace.Count("Get_Version dev_pid 0x6011  app_version 0x800300d7\n"), 1u);
  EXPECT_EQ(h.State().title, u"Vantrel Update v2.15");
}

TEST(DialogStart, UnsupportedProductCodeStoresTheVersionOnly) {
  DialogHarness h;
  ReceiverConfig config = TestReceiver();
  config.product_code = 0x6001;
  ReceiverModel& receiver = h.AddReceiver(config);
  ASSERT_NO_FATAL_FAILURE(h.Start());
  EXPECT_FALSE(h.Control(IDC_USB_UPDATE).enabled);
  EXPECT_EQ(h.OnUi<uint32_t>([&] { return h.dlg->Session().AppVersion(); }), 0xD2u);
  EXPECT_EQ(h.OnUi<uint16_t>([&] { return h.dlg->Session().Kind(); }), KIND_NONE);

  // A device-node change finds the receiver with a version read: enabled.
  h.window->PostDeviceChange(kDeviceNodesChanged, 0);
  ASSERT_TRUE(h.window->Sync());
  EXPECT_TRUE(h.Control(IDC_USB_UPDATE).enabled);
  // Pressing it with no supported kind sends nothing and leaves the label.
  const size_t shows = h.EventsOf(HeadlessEvent::Kind::Show, IDC_STATIC).size();
  h.window->Click(IDC_USB_UPDATE);
  ASSERT_TRUE(h.window->Sync());
  EXPECT_EQ(h.EventsOf(HeadlessEvent::Kind::Click).size(), 1u);
  EXPECT_EQ(receiver.CommandCount(CMD_ENTER_BOOT), 0u);
  EXPECT_EQ(h.EventsOf(HeadlessEvent::Kind::Show, IDC_STATIC).size(), shows);
}

TEST(DeviceChange, NodesChangedWithoutAVersionLeavesTheButton) {
  DialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  receiver.AddFault(ReceiverFault{FaultAction::Silent, CMD_APP_GET_PID, 1, 0, false, 0, 0});
  ASSERT_NO_FATAL_FAILURE(h.Start());
  ASSERT_EQ(h.OnUi<uint32_t>([&] { return h.dlg->Session().AppVersion(); }), VERSION_NONE);
  const size_t enables = h.EventsOf(HeadlessEvent::Kind::Enable, IDC_USB_UPDATE).size();
  h.window->PostDeviceChange(kDeviceNodesChanged, 0);
  ASSERT_TRUE(h.window->Sync());
  EXPECT_EQ(h.EventsOf(HeadlessEvent::Kind::Enable, IDC_USB_UPDATE).size(), enables);
  EXPECT_FALSE(h.Control(IDC_USB_UPDATE).enabled);
}

TEST(DeviceChange, RemovalsArrivalsAndOtherEvents) {
  DialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  ASSERT_NO_FATAL_FAILURE(h.Start());
  ASSERT_TRUE(h.Control(IDC_USB_UPDATE).enabled);
  const size_t titles = h.EventsOf(HeadlessEvent::Kind::Title).size();

  // Another device comes and goes: the receiver is still there, nothing changes.
  const auto other = h.bus.AddDevice(SimDeviceInfo{u"\\\\?\\hid#vid_046d&pid_c077#1#{x}", 0x046D,
                                                   0xC077, 0x0100});
  ASSERT_TRUE(h.bus.RemoveDevice(other));
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) { return s.device_changes_delivered >= 2; }));
  ASSERT_TRUE(h.window->Sync());
  EXPECT_TRUE(h.Control(IDC_USB_UPDATE).enabled);
  EXPECT_EQ(h.EventsOf(HeadlessEvent::Kind::Title).size(), titles);
  EXPECT_EQ(CountRaw(h.trace, "Vantrel Update v2.15"), 0u);

  // Events the dialog does not handle run no search; only the low 16 bits count.
  h.trace.Clear();
  h.window->PostDeviceChange(0x8003, 0);
  h.window->PostDeviceChange(0x00018004, 0);  // low half 0x8004, receiver present: nothing
  ASSERT_TRUE(h.window->Sync());
  EXPECT_EQ(h.trace.Count("My Device detected.\n"), 1u);

  // The receiver goes: disabled, the title line traced and set again.
  receiver.Unplug();
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return !s.Control(IDC_USB_UPDATE).enabled;
  }));
  ASSERT_TRUE(h.window->Sync());
  EXPECT_EQ(CountRaw(h.trace, "Vantrel Update v2.15"), 1u);
  EXPECT_EQ(h.EventsOf(HeadlessEvent::Kind::Title).size(), titles + 1);
  // Unplugging keeps what was learnt.
  EXPECT_EQ(h.OnUi<uint32_t>([&] { return h.dlg->Session().AppVersion(); }), 0xD2u);
  EXPECT_EQ(h.OnUi<uint16_t>([&] { return h.dlg->Session().Kind(); }), KIND_600A);

  // It comes back: the arrival probes it and enables the button.
  receiver.PlugIn();
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return s.Control(IDC_USB_UPDATE).enabled;
  }));
  // A node change with no receiver disables the button and sets the title.
  receiver.Unplug();
  ASSERT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return !s.Control(IDC_USB_UPDATE).enabled;
  }));
  ASSERT_TRUE(h.window->Sync());
  const size_t titles_now = h.EventsOf(HeadlessEvent::Kind::Title).size();
  h.window->PostDeviceChange(kDeviceNodesChanged, 0);
  ASSERT_TRUE(h.window->Sync());
  EXPECT_EQ(h.EventsOf(HeadlessEvent::Kind::Title).size(), titles_now + 1);
  EXPECT_EQ(h.State().thread_violations, 0u);
}

TEST(DialogButton, ClickSendsEnterBootAndHidesTheLabel) {
  DialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  h.toolkit.SetFileDialogAnswer([](const FileDialogRequest&) { return FileDialogResult{}; });
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const size_t hides = h.EventsOf(HeadlessEvent::Kind::Show, IDC_STATIC).size();
  // The enabled button has the focus: Enter presses it.
  ASSERT_EQ(h.State().focus, IDC_USB_UPDATE);
  h.window->PressEnter();
  ASSERT_TRUE(h.window->Sync());
  EXPECT_EQ(receiver.CommandCount(CMD_ENTER_BOOT), 1u);
  const auto shows = h.EventsOf(HeadlessEvent::Kind::Show, IDC_STATIC);
  ASSERT_EQ(shows.size(), hides + 1);
  EXPECT_EQ(shows.back().value, 0);
  EXPECT_TRUE(h.State().running);
  // The application-mode report of command 12.
  bool seen = false;
  for (const SimWrite& w : h.bus.Writes()) {
    if (w.bytes.size() == 64 && w.bytes[0] == 0x81 && w.bytes[1] == 4 && w.bytes[2] == 12) seen = true;
  }
  EXPECT_TRUE(seen);
  // The receiver restarts in boot mode and the probe starts the worker.
  ASSERT_TRUE(h.WaitForUpdateEnd());
}

TEST(DialogEnd, EnterWithTheButtonDisabledIsOkAndEscapeIsCancel) {
  {
    DialogHarness h;
    ASSERT_NO_FATAL_FAILURE(h.Start());
    EXPECT_FALSE(h.State().focus.has_value());
    h.window->PressEnter();
    ASSERT_TRUE(h.window->WaitUntilEnded(kWait));
    h.ui.join();
    EXPECT_EQ(h.result, kIdOk);
  }
  {
    DialogHarness h;
    ASSERT_NO_FATAL_FAILURE(h.Start());
    h.window->CloseBox();
    ASSERT_TRUE(h.window->WaitUntilEnded(kWait));
    h.ui.join();
    EXPECT_EQ(h.result, kIdCancel);
    // Once ended, calls from elsewhere return at once without running.
    bool ran = false;
    EXPECT_FALSE(h.window->RunOnUi([&] { ran = true; }));
    EXPECT_FALSE(ran);
  }
}

TEST(DialogStart, FailedThreadCreationLeavesNoWorker) {
  DialogHarness h;
  h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  h.toolkit.SetThreadCreationFails(true);
  ASSERT_NO_FATAL_FAILURE(h.Start());
  EXPECT_FALSE(h.OnUi<bool>([&] { return h.dlg->UpdateRunning(); }));
  EXPECT_EQ(h.OnUi<uint16_t>([&] { return h.dlg->Session().Kind(); }), KIND_600A);
  EXPECT_EQ(h.State().file_dialogs, 0u);
  // A later arrival may start one.
  h.toolkit.SetThreadCreationFails(false);
  h.window->PostDeviceChange(kDeviceArrival, 0);
  ASSERT_TRUE(h.WaitForUpdateEnd());
  EXPECT_EQ(h.State().file_dialogs, 1u);
}

class FakePaint : public PaintContext {
 public:
  bool minimized = true;
  int client_w = 100, client_h = 80;
  bool erased = false, defaulted = false;
  int x = 0, y = 0;
  const IconImage* drawn = nullptr;

  bool Minimized() const override { return minimized; }
  int ClientWidth() const override { return client_w; }
  int ClientHeight() const override { return client_h; }
  int IconWidth() const override { return 32; }
  int IconHeight() const override { return 32; }
  void EraseIconBackground() override { erased = true; }
  void DrawIcon(int at_x, int at_y, const IconImage& icon) override {
    x = at_x;
    y = at_y;
    drawn = &icon;
  }
  void DefaultPaint() override { defaulted = true; }
};

TEST(DialogPaint, MinimisedDialogDrawsTheIconCentred) {
  SimHidBus bus;
  HeadlessToolkit toolkit;
  CUpdateDlg dlg(bus, toolkit);
  const struct {
    int w, h, x, y;
  } cases[] = {{100, 80, 34, 24}, {33, 32, 1, 0}, {10, 20, -10, -5}, {0, 0, -15, -15}};
  for (const auto& c : cases) {
    FakePaint paint;
    paint.client_w = c.w;
    paint.client_h = c.h;
    dlg.OnPaint(paint);
    EXPECT_TRUE(paint.erased);
    EXPECT_FALSE(paint.defaulted);
    EXPECT_EQ(paint.x, c.x) << c.w;
    EXPECT_EQ(paint.y, c.y) << c.h;
    EXPECT_EQ(paint.drawn, &UpdateIcon());
  }
  FakePaint open;
  open.minimized = false;
  dlg.OnPaint(open);
  EXPECT_TRUE(open.defaulted);
  EXPECT_EQ(open.drawn, nullptr);
  EXPECT_EQ(dlg.OnQueryDragIcon(), &UpdateIcon());
}

}  // namespace
