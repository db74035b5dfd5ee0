// The main dialog on the headless toolkit over the simulated bus, run on a
// user-interface thread of its own while the test acts as the user (or as
// the update worker). Also: .dat files made to measure in a temporary
// directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "diag/trace.h"
#include "firmware/device_state.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_image.h"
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

class TempDir {
 public:
  TempDir() {
    // Atomic: fixtures are made on several threads at once (the fault matrix).
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vu-update-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Image bytes 0 .. size-1 of a recognisable pattern (never all 0xFF).
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1) {
  return PatternBytes(size, seed * 2654435761u + 1);
}

struct DatFile {
  FirmwareHeader header;
  std::vector<uint8_t> image;       // image byte 0 onwards
  std::optional<size_t> cut_to;     // whole file cut to this many bytes
};

inline std::u16string WriteDat(const TempDir& dir, const std::string& name, const DatFile& dat) {
  std::vector<uint8_t> bytes = FirmwareFileBytes(dat.header, dat.image);
  if (dat.cut_to) bytes.resize(*dat.cut_to);
  const auto path = dir.Path() / name;
  EXPECT_TRUE(WriteFirmwareFile(path, bytes)) << "cannot write " << path;
  return Utf8ToUtf16(path.string());
}

// Whether the receiver's zone holds the file's image from `zone_addr` to
// image_end.
inline bool ZoneHoldsImage(const ReceiverModel& receiver, const DatFile& dat, uint32_t zone_addr) {
  const std::vector<uint8_t> zone = receiver.Zone();
  const uint32_t end = dat.header.image_end;
  return end > zone_addr && dat.image.size() >= end && zone.size() >= end - zone_addr &&
         std::equal(dat.image.begin() + zone_addr, dat.image.begin() + end, zone.begin());
}

// A firmware file for a receiver whose zone starts at zone_addr, with a
// region of region_bytes and a header that ends the image there.
inline DatFile MakeDat(uint32_t version, uint32_t type, uint32_t zone_addr, uint32_t region_bytes,
                       uint32_t seed = 1) {
  DatFile dat;
  dat.header.version = version;
  dat.header.firmware_type = type;
  dat.header.image_end = zone_addr + region_bytes;
  dat.image = Pattern(zone_addr + region_bytes, seed);
  return dat;
}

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
        // A close during an update ends the dialog when the worker ends.
        window->PressEscape();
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

// The usual receiver of these tests: 0x600A, version 2.10, becoming 2.15.
inline ReceiverConfig TestReceiver(ReceiverMode mode = ReceiverMode::Application) {
  ReceiverConfig config;
  config.product_code = 0x600A;
  config.app_version = 0x000000D2;
  config.next_version = 0x000000D7;
  config.app_zone_addr = 0x4000;
  config.erase_unit_size = 0x400;
  config.zone_size = 0x10000;
  config.start_mode = mode;
  config.reenumerate_delay_ms = 20;
  return config;
}
