// The main dialog on the headless toolkit over the simulated bus, run on a
// user-interface thread of its own while the test acts as the user (or as
// the update worker); with the .dat files of common/dat_file.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/dat_file.h"
#include "diag/trace.h"
#include "firmware/device_state.h"
#include "platform/headless/headless_toolkit.h"
#include "platform/sim/sim_hid_bus.h"
#include "res/resources.h"
#include "ui/updatedlg.h"

using namespace std::chrono_literals;

// Generous bounds: they only prove that nothing hangs.
inline constexpr auto kWait = 20s;

// Polls `condition` (which may take any lock) until it holds; false after kWait.
inline bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::u16string En(int offset) { return *FindStringResource(kEnglishStringBase + offset); }
inline std::u16string Zh(int offset) { return *FindStringResource(kChineseStringBase + offset); }

// The dialog's message at the end of a good update.
inline const std::u16string kSuccess = u"\n Firmware upgraded! \n";

class DialogHarness {
 public:
  explicit DialogHarness(uint16_t language = kLangEnglishUs) {
    toolkit.SetUiLanguage(language);
  }
  ~DialogHarness() { Stop(); }

  ReceiverModel& AddReceiver(const ReceiverConfig& config) { return bus.AddReceiver(config); }

  // Makes the dialog (on the test thread, as the application does) and runs
  // it on the user-interface thread.
  void Start(const std::function<void(CUpdateDlg&)>& before_run = nullptr) {
    dlg = std::make_unique<CUpdateDlg>(platform != nullptr ? *platform : bus, toolkit);
    if (before_run) before_run(*dlg);
    window = toolkit.Dialog();
    ui = std::thread([this] { result = dlg->DoModal(); });
    ASSERT_TRUE(window->WaitUntilRunning(kWait));
    // Queued behind the dialog's initialisation: it has run once this returns.
    ASSERT_TRUE(window->Sync());
  }

  // Ends the dialog if it still runs and destroys it.
  void Stop() {
    if (!dlg) return;
    if (ui.joinable()) {
      if (!window->State().ended) {
        // A stop from outside the window: during an update the dialog ends
        // at the update's next safe point, during the write too.
        window->Post([this] { dlg->StopAndClose(); });
      }
      EXPECT_TRUE(window->WaitUntilEnded(kWait));
      ui.join();
    }
    dlg.reset();
  }

  // Waits until a worker has started and every worker has ended and been
  // handed back to the dialog.
  bool WaitForUpdateEnd(uint32_t workers = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (toolkit.ThreadsStarted() >= workers && toolkit.ThreadsRunning() == 0) {
        bool running = true;
        if (!window->RunOnUi([&] { running = dlg->UpdateRunning(); })) return false;
        if (!running) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  bool WaitFor(const std::function<bool(const HeadlessWindowState&)>& condition) {
    return window->WaitFor(condition, kWait);
  }

  template <typename T>
  T OnUi(const std::function<T()>& read) {
    T value{};
    window->RunOnUi([&] { value = read(); });
    return value;
  }

  HeadlessWindowState State() const { return window->State(); }
  HeadlessControlState Control(int id) const { return window->State().Control(id); }

  // Every event of one kind, in order.
  std::vector<HeadlessEvent> EventsOf(HeadlessEvent::Kind kind, int control_id = 0) const {
    std::vector<HeadlessEvent> out;
    for (const auto& e : window->Events()) {
      if (e.kind == kind && (control_id == 0 || e.control_id == control_id)) out.push_back(e);
    }
    return out;
  }

  CaptureTraceSink trace;
  ScopedTraceSink scoped_trace{&trace};
  SimHidBus bus;
  // The back end the dialog uses when set (a recorder or a replay); `bus`
  // otherwise.
  HidPlatform* platform = nullptr;
  HeadlessToolkit toolkit;
  std::unique_ptr<CUpdateDlg> dlg;
  HeadlessDialog* window = nullptr;
  std::thread ui;
  int result = 0;
};
