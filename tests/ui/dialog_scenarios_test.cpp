// The dialog's scenarios (common/dialog_scenarios.h) on the headless
// toolkit: the test thread plays the user's and the receiver's acts, the
// boxes and the file dialog are answered by the row's next step as the
// dialog opens them, and the record is the window's own events as they
// happen, with the acts between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/dialog_scenarios.h"
#include "common/update_fixture.h"

namespace {

class Player {
 public:
  Player(DialogHarness& h, ReceiverModel& receiver, const DialogScenario& row,
         std::u16string path)
      : h_(h), receiver_(receiver), row_(row), path_(std::move(path)) {
    h.toolkit.SetObserver([this](const HeadlessEvent& e) {
      if (e.kind == HeadlessEvent::Kind::Text && e.control_id == IDC_HINT) {
        const HeadlessWindowState s = h_.State();
        Add(HintRecord(e.text, kLangEnglishUs, s.Control(IDC_USB_UPDATE).enabled,
                       s.Control(IDC_STATIC).visible));
      }
    });
    h.toolkit.SetMessageBoxAnswer([this](const MessageBoxCall& m) {
      Add(BoxRecord(m.text, kLangEnglishUs));
      const bool ok_cancel = m.buttons != MessageBoxButtons::Ok;
      const bool stop = m.buttons == MessageBoxButtons::OkCancelDefaultCancel;
      const std::optional<Act> act = Answer(
          [&](Act a) {
            return stop ? a == Act::StopYes || a == Act::StopNo
                        : ok_cancel ? a == Act::Confirm || a == Act::Decline : a == Act::AckBox;
          },
          "a box");
      return act == Act::Confirm || act == Act::StopYes || act == Act::AckBox ? kIdOk : kIdCancel;
    });
    h.toolkit.SetFileDialogAnswer([this](const FileDialogRequest&) {
      Add("file");
      const std::optional<Act> act = Answer(
          [](Act a) { return a == Act::ChooseFile || a == Act::CancelFile; }, "the file dialog");
      return act == Act::ChooseFile ? FileDialogResult{kIdOk, path_} : FileDialogResult{};
    });
  }

  ~Player() {
    h_.toolkit.SetObserver(nullptr);
    h_.toolkit.SetMessageBoxAnswer(nullptr);
    h_.toolkit.SetFileDialogAnswer(nullptr);
  }

  // Test thread: every step in turn; the failures, if any.
  std::vector<std::string> Play() {
    for (size_t i = 0; i < row_.steps.size(); ++i) {
      const Step& step = row_.steps[i];
      if (IsAnswer(step.act)) {
        // Taken by the box or file dialog when it opens.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!moved_.wait_for(lock, 3 * kWait, [&] { return cursor_ > i || !failures_.empty(); })) {
          failures_.push_back("timed out waiting to " + StepName(step));
        }
        if (!failures_.empty()) break;
        continue;
      }
      if (!Ready(step)) {
        Fail("timed out waiting to " + StepName(step));
        break;
      }
      if (const std::string what = ActRecord(step.act); !what.empty()) Add(what);
      Advance();
      Perform(step);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

  std::vector<std::string> Record() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
  }

 private:
  static bool IsAnswer(Act act) {
    return act == Act::ChooseFile || act == Act::CancelFile || act == Act::Confirm ||
           act == Act::Decline || act == Act::AckBox || act == Act::StopYes || act == Act::StopNo;
  }

  bool Ready(const Step& step) {
    const auto ended = [](const HeadlessWindowState& s) { return s.ended; };
    const auto on = [](const HeadlessWindowState& s) {
      return s.Control(IDC_USB_UPDATE).enabled;
    };
    bool ready = true;
    switch (step.act) {
      case Act::Click:
      case Act::Close:
        ready = h_.WaitFor([&](const HeadlessWindowState& s) { return on(s) || ended(s); });
        break;
      case Act::Enter:
        ready = h_.WaitFor([&](const HeadlessWindowState& s) {
          return (on(s) && s.focus == IDC_USB_UPDATE) || ended(s);
        });
        break;
      case Act::UnplugMidWrite:
      case Act::KeysMidWrite:
      case Act::CloseMidWrite:
        ready = h_.WaitFor([&](const HeadlessWindowState& s) {
          return s.Control(IDC_PROGRESS).position >= 20 || ended(s);
        });
        break;
      case Act::AwaitHint: {
        // From the record: the window's state shows a text before its
        // event has been heard.
        const std::string entry = std::string("hint ") + HintName(step.hint);
        std::unique_lock<std::mutex> lock(mutex_);
        ready = moved_.wait_for(lock, kWait, [&] {
          return std::find(record_.begin(), record_.end(), entry) != record_.end();
        });
        break;
      }
      default: break;
    }
    if (ready && h_.State().ended) {
      Fail("the dialog ended before the step to " + StepName(step));
      return false;
    }
    return ready;
  }

  void Perform(const Step& step) {
    switch (step.act) {
      case Act::PlugIn: receiver_.PlugIn(); break;
      case Act::UnplugMidWrite: receiver_.Unplug(); break;
      case Act::Click: h_.window->Click(IDC_USB_UPDATE); break;
      case Act::Enter: h_.window->PressEnter(); break;
      case Act::KeysMidWrite:
        h_.window->PressEscape();
        h_.window->PressEnter();
        break;
      case Act::CloseMidWrite:
      case Act::Close: h_.window->CloseBox(); break;
      default: break;
    }
  }

  // User-interface thread: the step that answers what opened, once the
  // test thread has come to it; nothing (a cancel) when the next step is
  // another.
  std::optional<Act> Answer(const std::function<bool(Act)>& fits, const std::string& what) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto at_answer = [&] {
      return !failures_.empty() || cursor_ >= row_.steps.size() ||
             IsAnswer(row_.steps[cursor_].act);
    };
    moved_.wait_for(lock, kWait, at_answer);
    if (!failures_.empty()) return std::nullopt;
    if (cursor_ >= row_.steps.size() || !fits(row_.steps[cursor_].act)) {
      failures_.push_back(what + " opened at the step " +
                          (cursor_ < row_.steps.size() ? StepName(row_.steps[cursor_])
                                                       : std::string("after the last")));
      moved_.notify_all();
      return std::nullopt;
    }
    const Act act = row_.steps[cursor_++].act;
    moved_.notify_all();
    return act;
  }

  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.push_back(entry);
    moved_.notify_all();
  }
  void Advance() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++cursor_;
    moved_.notify_all();
  }
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(what);
    moved_.notify_all();
  }

  DialogHarness& h_;
  ReceiverModel& receiver_;
  const DialogScenario& row_;
  const std::u16string path_;
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  size_t cursor_ = 0;
  std::vector<std::string> record_;
  std::vector<std::string> failures_;
};

class DialogScenarioTest : public ::testing::TestWithParam<DialogScenario> {};

TEST_P(DialogScenarioTest, LeavesItsRecord) {
  const DialogScenario& row = GetParam();
  TempDir dir;
  DialogHarness h;
  ReceiverModel& receiver = h.AddReceiver(ScenarioReceiver(row));
  if (row.fault) receiver.AddFault(*row.fault);
  Player player(h, receiver, row, WriteDat(dir, "new.dat", ScenarioDat(row)));
  ASSERT_NO_FATAL_FAILURE(h.Start([&](CUpdateDlg& dlg) {
    if (row.short_waits) dlg.SetWaits(kShortBootLoaderWaitMs, kShortReturnWaitMs);
  }));

  const std::vector<std::string> failures = player.Play();
  const bool ended = h.window->WaitUntilEnded(kWait);
  const size_t violations = h.State().thread_violations;
  const std::vector<std::string> record = player.Record();
  // A row cut short leaves the window open: it is ended from outside, as a
  // stop would end it.
  h.Stop();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(ended) << "the dialog was still open after the row";
  EXPECT_EQ(record, row.record);
  EXPECT_EQ(h.result, kIdCancel);
  EXPECT_EQ(receiver.Mode(), row.mode);
  EXPECT_EQ(receiver.Erases(), row.erases);
  EXPECT_EQ(receiver.UpdateVerified(), row.verified);
  EXPECT_EQ(violations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Headless, DialogScenarioTest,
                         ::testing::ValuesIn(ScenariosFor(kHeadless)),
                         [](const ::testing::TestParamInfo<DialogScenario>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
