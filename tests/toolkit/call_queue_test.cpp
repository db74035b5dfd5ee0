// The call queue's rules and the window-call rule, one table run against
// each toolkit: Invoke waits for its call to have run on the user-interface
// thread; calls run one at a time in the order queued; calls queued before
// the loop wait for it; a call that opens a nested loop leaves the later
// calls to that loop; the loop's end drops what is queued and lets waiters
// go; afterwards nothing runs and nobody waits; a window call off the loop's
// thread, or outside the loop, is refused and counted.
//
// Each case records what happened, in order, with the thread it happened
// on; the loop always runs on the test's thread ("ui").
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "res/resource.h"
#include "res/resources.h"
#include "tests/toolkit/queue_driver.h"

#ifndef VU_QUEUE_TOOLKIT
#error "VU_QUEUE_TOOLKIT names the toolkit the rules run against"
#endif

namespace {

class EventLog {
 public:
  explicit EventLog(std::thread::id ui) : ui_(ui) {}
  void Add(const std::string& what) {
    const bool on_ui = std::this_thread::get_id() == ui_;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(what + (on_ui ? " @ui" : " @other"));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::thread::id ui_;
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

struct Scenario;

class Handler : public DialogHandler {
 public:
  Handler(EventLog& log, std::function<void()> on_init) : log_(log), on_init_(std::move(on_init)) {}
  bool OnInitDialog() override {
    log_.Add("init");
    if (on_init_) on_init_();
    return true;
  }
  void OnCommand(int id) override { log_.Add("command " + std::to_string(id)); }
  bool OnDeviceChange(uint32_t event, uintptr_t) override {
    log_.Add("device " + std::to_string(event));
    return true;
  }
  void OnOK() override { log_.Add("ok"); }
  void OnCancel() override { log_.Add("cancel"); }
  void OnPaint(PaintContext& paint) override { paint.DefaultPaint(); }
  const IconImage* OnQueryDragIcon() override { return nullptr; }

 private:
  EventLog& log_;
  std::function<void()> on_init_;
};

// One run of a case: the dialog, its queue, the record, and the threads the
// case started (joined once the loop has returned).
struct Scenario {
  QueueDriver& driver;
  DialogWindow& window;
  CallQueue& calls;
  EventLog& log;
  std::vector<std::thread> threads;

  // Starts `body` on another thread; user-interface or test thread only.
  void Other(std::function<void()> body) { threads.emplace_back(std::move(body)); }
  void Log(const std::string& what) { log.Add(what); }
  void LogResult(const std::string& what, bool ran) {
    log.Add(what + (ran ? " returned true" : " returned false"));
  }
  void EndWith(int result) {
    window.Post([this, result] { window.EndDialog(result); });
  }
};

using Step = std::function<void(Scenario&)>;

struct QueueCase {
  const char* name;
  bool needs_nested_loop;
  Step before;  // test thread, before the loop
  Step init;    // OnInitDialog, after "init" is recorded
  Step after;   // test thread, after the loop and its threads
  int result;
  std::vector<std::string> events;  // "init @ui" is recorded first unless the
                                    // case records something before the loop
  uint32_t wrong_thread_calls;
};

// The case's name stands for it in test names and messages.
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

FileDialogRequest AnyFile() {
  FileDialogRequest request;
  request.filter = u"Firmware|*.dat||";
  return request;
}

const QueueCase kCases[] = {
    {"InvokeFromAnotherThreadReturnsAfterItsCallRanOnTheUiThread", false, nullptr,
     [](Scenario& s) {
       s.Other([&s] {
         s.LogResult("invoke", s.window.Invoke([&s] { s.Log("call"); }));
         s.window.Invoke([&s] { s.window.EndDialog(7); });
       });
     },
     nullptr, 7, {"init @ui", "call @ui", "invoke returned true @other"}, 0},

    {"OnTheUiThreadInvokeRunsAtOnceAndPostQueues", false, nullptr,
     [](Scenario& s) {
       s.window.Post([&s] { s.Log("posted"); });
       s.LogResult("invoke", s.window.Invoke([&s] { s.Log("invoked"); }));
       s.EndWith(5);
     },
     nullptr, 5, {"init @ui", "invoked @ui", "invoke returned true @ui", "posted @ui"}, 0},

    {"CallsRunOneByOneInTheOrderQueued", false, nullptr,
     [](Scenario& s) {
       s.window.Post([&s] { s.Log("first"); });
       s.window.PostDeviceChange(kDeviceArrival, 0);
       s.window.Post([&s] { s.Log("third"); });
       s.Other([&s] {
         s.LogResult("fourth", s.window.Invoke([&s] { s.Log("fourth"); }));
         s.EndWith(6);
       });
     },
     nullptr, 6,
     {"init @ui", "first @ui", "device 32768 @ui", "third @ui", "fourth @ui",
      "fourth returned true @other"},
     0},

    {"CallsQueuedBeforeTheLoopRunOnceItRuns", false,
     [](Scenario& s) {
       s.window.Post([&s] { s.Log("posted before"); });
       s.window.PostDeviceChange(kDeviceArrival, 0);
       std::thread([&s] {
         s.window.Post([&s] { s.Log("posted before by another thread"); });
         s.LogResult("invoke before the loop", s.window.Invoke([&s] { s.Log("never"); }));
       }).join();
       s.EndWith(4);
     },
     nullptr, nullptr, 4,
     {"invoke before the loop returned false @other", "init @ui", "posted before @ui",
      "device 32768 @ui", "posted before by another thread @ui"},
     0},

    {"ACallThatOpensANestedLoopLeavesTheLaterCallsToIt", true, nullptr,
     [](Scenario& s) {
       s.Other([&s] {
         const bool ran = s.window.Invoke([&s] {
           s.Log("box opens");
           // Started here, so what it queues comes after this call.
           s.Other([&s] {
             s.LogResult("later call", s.window.Invoke([&s] { s.Log("later call"); }));
             s.window.PostDeviceChange(kDeviceRemoveComplete, 0);
             s.window.Post([&s] {
               s.Log("answer");
               if (!s.driver.CancelMessageBox(s.window)) s.Log("no box to answer");
             });
           });
           const int answer = s.window.MessageBox(u"question", u"caption",
                                                  MessageBoxButtons::OkCancel);
           s.Log(answer == kIdCancel ? "box answered cancel" : "box answered ok");
         });
         s.LogResult("box call", ran);
         s.EndWith(8);
       });
     },
     nullptr, 8,
     {"init @ui", "box opens @ui", "later call @ui", "later call returned true @other",
      "device 32772 @ui", "answer @ui", "box answered cancel @ui",
      "box call returned true @other"},
     0},

    // The call that ends the dialog has calls queued behind it, all handed to
    // the toolkit before its turn (Qt delivers such a batch whole).
    {"EndDialogDropsTheCallsQueuedBehindAndLetsTheWaiterGo", false, nullptr,
     [](Scenario& s) {
       s.window.Post([&s] {
         s.Other([&s] {
           s.window.Post([&s] {
             s.Log("ending");
             s.window.EndDialog(3);
           });
           s.window.Post([&s] { s.Log("never"); });
           s.window.PostDeviceChange(kDeviceArrival, 0);
           s.LogResult("waiter", s.window.Invoke([&s] { s.Log("never"); }));
         });
         s.calls.AwaitWaiters(1);
         s.Log("all queued");
       });
     },
     nullptr, 3, {"init @ui", "all queued @ui", "ending @ui", "waiter returned false @other"}, 0},

    {"AfterTheLoopNothingRunsAndNobodyWaits", false, nullptr,
     [](Scenario& s) { s.EndWith(2); },
     [](Scenario& s) {
       s.LogResult("invoke", s.window.Invoke([&s] { s.Log("never"); }));
       s.window.Post([&s] { s.Log("never"); });
       s.window.PostDeviceChange(kDeviceArrival, 0);
       std::thread([&s] {
         s.LogResult("invoke", s.window.Invoke([&s] { s.Log("never"); }));
         s.window.Post([&s] { s.Log("never"); });
         s.window.PostDeviceChange(kDeviceArrival, 0);
       }).join();
       s.driver.Settle();
     },
     2, {"init @ui", "invoke returned false @ui", "invoke returned false @other"}, 0},

    // The window-call rule: every window and control call from another
    // thread does nothing, and each is counted.
    {"WindowCallsFromAnotherThreadAreRefusedAndCounted", false, nullptr,
     [](Scenario& s) {
       DialogControl* bar = s.window.GetDlgItem(IDC_PROGRESS);
       if (bar == nullptr) {
         s.Log("no progress bar");
         s.EndWith(1);
         return;
       }
       s.Other([&s, bar] {
         s.Log(s.window.GetDlgItem(IDC_PROGRESS) == nullptr ? "no control" : "a control");
         bar->SetPos(40);
         bar->SetRange(0, 10);
         bar->SetText(u"x");
         bar->Enable(false);
         bar->Show(false);
         s.window.SetWindowText(u"wrong thread");
         s.window.SetIcon(UpdateIcon(), true);
         s.Log(s.window.MessageBox(u"q", u"c", MessageBoxButtons::OkCancel) == kIdCancel
                   ? "box: cancel"
                   : "box: ok");
         s.Log(s.window.ShowFileOpenDialog(AnyFile()).answer == kIdCancel ? "file dialog: cancel"
                                                                          : "file dialog: ok");
         s.window.EndDialog(9);
         s.window.Invoke([&s] {
           s.Log("position " + std::to_string(s.driver.ProgressPosition(s.window)));
           s.window.EndDialog(1);
         });
       });
     },
     nullptr, 1,
     {"init @ui", "no control @other", "box: cancel @other", "file dialog: cancel @other",
      "position 0 @ui"},
     11},

    // ...and so does one on the loop's own thread before the loop or after it.
    {"WindowCallsOutsideTheLoopAreRefusedAndCounted", false,
     [](Scenario& s) {
       s.Log(s.window.GetDlgItem(IDC_PROGRESS) == nullptr ? "before: no control"
                                                          : "before: a control");
       s.window.SetWindowText(u"too early");
       s.window.EndDialog(9);
     },
     [](Scenario& s) { s.EndWith(1); },
     [](Scenario& s) {
       s.Log(s.window.GetDlgItem(IDC_PROGRESS) == nullptr ? "after: no control"
                                                          : "after: a control");
       s.Log(s.window.MessageBox(u"q", u"c", MessageBoxButtons::Ok) == kIdCancel ? "after: cancel"
                                                                                 : "after: ok");
     },
     1,
     {"before: no control @ui", "init @ui", "after: no control @ui", "after: cancel @ui"}, 5},
};

class CallQueueRules : public ::testing::TestWithParam<QueueCase> {};

TEST_P(CallQueueRules, Follow) {
  const QueueCase& c = GetParam();
  auto driver = MakeQueueDriver();
  if (c.needs_nested_loop && !driver->NestedLoops()) {
    GTEST_SKIP() << "this toolkit's message box opens no nested loop";
  }
  EventLog log(std::this_thread::get_id());
  Scenario* scenario = nullptr;
  Handler handler(log, [&] {
    if (c.init) c.init(*scenario);
  });
  auto window = driver->MakeDialog(handler);
  ASSERT_NE(window, nullptr);
  Scenario s{*driver, *window, driver->Calls(*window), log, {}};
  scenario = &s;

  if (c.before) c.before(s);
  const int result = window->RunModal();
  for (auto& t : s.threads) t.join();
  if (c.after) c.after(s);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(log.Entries(), c.events);
  EXPECT_EQ(s.calls.WrongThreadCalls(), c.wrong_thread_calls);
}

INSTANTIATE_TEST_SUITE_P(VU_QUEUE_TOOLKIT, CallQueueRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<QueueCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
