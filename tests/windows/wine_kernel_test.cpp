// The Win32 back end against a real HID device: run by wine64 inside a Linux
// guest (tests/kernel/run-wine-tier.sh) where vantrel-virtual-receiver serves
// the simulated receiver through /dev/uhid, and Wine's HID stack presents it
// to SetupDi/HidD and overlapped file reads. The guest starts the receiver
// for each case, names it in VU_WINE_RECEIVER ("app", "boot" or "update") and
// picks that case with a filter; a case run without its receiver fails.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "common/conversation.h"
#include "common/stream_contents.h"
#include "diag/trace.h"
#include "firmware/device_state.h"
#include "firmware/firmware_image.h"
#include "hid/hid.h"
#include "platform/sim/receiver_model.h"
#include "platform/win32/win32_hid_platform.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Software emulation is slow: Wine's HID driver may take seconds to list a
// device that the kernel has added.
constexpr milliseconds kAppear{60000};
// Far above how late the first answers of a new device came.
constexpr milliseconds kLateAnswers{3000};

// The command line's update of a recording's file: how long it waits for
// the receiver, far above what Wine's HID driver takes to list it.
constexpr uint32_t kWaitSeconds = 60;

// What the guest started the receiver with.
constexpr uint16_t kProductCode = 0x6011;
constexpr uint32_t kVersion = 0xD2;
constexpr uint32_t kNextVersion = 0xD7;
constexpr uint32_t kZoneAddr = 0x4000;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

#ifdef VU_WRONG_DETAIL_SIZE
// The deliberately altered build (see CMakeLists.txt): the detail record's
// fixed size of the other bitness.
class TestPlatform : public Win32HidPlatform {
 public:
  uint32_t DetailFixedSize() const override { return VU_WRONG_DETAIL_SIZE; }
};
#else
using TestPlatform = Win32HidPlatform;
#endif

class WineKernelTest : public ::testing::Test {
 protected:
  void Need(const char* receiver) {
    if (Env("VU_WINE_RECEIVER") != receiver) {
      GTEST_FAIL() << "run without the '" << receiver << "' receiver (VU_WINE_RECEIVER)";
    }
  }

  CaptureTraceSink trace_;
  ScopedTraceSink scoped_{&trace_};
  TestPlatform platform_;
};

// Application mode: reports carry their IDs (0x81 out, 0x02 in). The
// "app-busy" receiver is a controller in use: its input (report ID 0x01)
// every few ms, queued since Wine opened the device, is no reply.
TEST_F(WineKernelTest, FindsTheReceiverInApplicationModeAndReadsItsIdentity) {
  const bool busy = Env("VU_WINE_RECEIVER") == "app-busy";
  Need(busy ? "app-busy" : "app");
  CHid hid(platform_);
  ASSERT_TRUE(ConnectToReceiver(hid, kSimAppProductId, kAppear)) << trace_.Text();
  EXPECT_EQ(hid.Ids().vid, kSimReceiverVendorId);
  // Let the controller's reports pile up before the query.
  if (busy) std::this_thread::sleep_for(milliseconds(500));
  uint8_t pid[8] = {};
  ASSERT_EQ(AppGetPID(hid, pid, 8), 1) << trace_.Text();
  EXPECT_EQ(LoadLe16(pid), kProductCode);
  EXPECT_EQ(LoadLe32(pid + 4), kVersion);
}

// Boot mode: reports have no ID; the 0x00 in front is Windows' own.
TEST_F(WineKernelTest, FindsTheReceiverInBootModeAndReadsItsProductCode) {
  Need("boot");
  CHid hid(platform_);
  ASSERT_TRUE(ConnectToReceiver(hid, kSimBootProductId, kAppear)) << trace_.Text();
  EXPECT_EQ(hid.Ids().vid, kSimReceiverVendorId);
  uint8_t code[2] = {};
  ASSERT_EQ(BootGetPID(hid, code, 2), 1) << trace_.Text();
  EXPECT_EQ(LoadLe16(code), kProductCode);
}

// From application mode through the boot loader and back; the image goes to
// VU_WINE_IMAGE for the guest to compare with the receiver's flash.
TEST_F(WineKernelTest, WholeUpdateLeavesTheImageInTheReceiversFlash) {
  Need("update");
  const std::string image_file = Env("VU_WINE_IMAGE");
  ASSERT_FALSE(image_file.empty());
  // Not a multiple of the 46-byte block, longer than the CRC check's 4096.
  const Bytes image = Pattern(5000, 4242);
  {
    CHid hid(platform_);
    ASSERT_TRUE(ConnectToReceiver(hid, kSimAppProductId, kAppear)) << trace_.Text();
    uint8_t pid[8] = {};
    ASSERT_EQ(AppGetPID(hid, pid, 8), 1);
    EXPECT_EQ(LoadLe32(pid + 4), kVersion);

    ASSERT_NE(SendAppCommand(hid, nullptr, 0, 0, 0, CMD_ENTER_BOOT, 0), 0);
    ASSERT_TRUE(ConnectToReceiver(hid, kSimBootProductId, kAppear)) << trace_.Text();
    // As the dialog does on the boot loader's arrival: its product code
    // first, asked again while the new device's first answers lag.
    uint8_t code[2] = {};
    ASSERT_EQ(BootGetPID(hid, code, 2), 1) << trace_.Text();
    EXPECT_EQ(LoadLe16(code), kProductCode);
    // Under emulation a new device's first answers can come later than a
    // read waits, so each query asked again may still be answered: those
    // answers are let in and dropped before the update's single reads.
    std::this_thread::sleep_for(kLateAnswers);
    uint8_t stale[64];
    while (hid.ReadReport(stale, 64) == kReadOk) {
    }
    ASSERT_NO_FATAL_FAILURE(WriteImageByCommands(hid, image, kZoneAddr)) << trace_.Text();

    ASSERT_TRUE(ConnectToReceiver(hid, kSimAppProductId, kAppear)) << trace_.Text();
    ASSERT_EQ(AppGetPID(hid, pid, 8), 1);
    EXPECT_EQ(LoadLe32(pid + 4), kNextVersion);
  }

  // The flash is the guest's to compare: Wine's HID driver holds the
  // device open, so the receiver learns of no last close and the guest
  // stops it to have its zone.
  EXPECT_TRUE(WriteFirmwareFile(image_file, image)) << "cannot write " << image_file;
}

// The command line waits for the receiver's restart on device changes,
// which Windows sends to a window; this program has none. This back end
// gives the registration a message-only window of its own, pumped on a
// thread, that hands each WM_DEVICECHANGE on to the command line.
class NotifyingPlatform : public TestPlatform {
 public:
  ~NotifyingPlatform() override {
    if (pump_.joinable()) {
      PostMessageW(window_, WM_CLOSE, 0, 0);
      pump_.join();
    }
  }

  NotifyHandle RegisterNotifications(DeviceEventTarget* target) override {
    if (target == nullptr || pump_.joinable()) return nullptr;
    pump_ = std::thread([this, target] { Pump(target); });
    std::unique_lock<std::mutex> lock(mutex_);
    made_.wait(lock, [&] { return ready_; });
    if (window_ == nullptr) return nullptr;
    proxy_.window = window_;
    return TestPlatform::RegisterNotifications(&proxy_);
  }

 private:
  struct Proxy : DeviceEventTarget {
    void PostDeviceChange(uint32_t, uintptr_t) override {}
    void* NativeWindow() const override { return window; }
    HWND window = nullptr;
  };

  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DEVICECHANGE) {
      auto* target = reinterpret_cast<DeviceEventTarget*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (target != nullptr) {
        target->PostDeviceChange(static_cast<uint32_t>(w), static_cast<uintptr_t>(l));
      }
      return TRUE;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, message, w, l);
  }

  void Pump(DeviceEventTarget* target) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VuDeviceChanges";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
    if (window != nullptr) {
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(target));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      window_ = window;
      ready_ = true;
    }
    made_.notify_all();
    if (window == nullptr) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }

  std::thread pump_;
  std::mutex mutex_;
  std::condition_variable made_;
  bool ready_ = false;
  HWND window_ = nullptr;
  Proxy proxy_;
};

// A recording made on Linux (the command line's update of
// tests/data/recordings/receiver.dat) played as the receiver by the guest:
// the same update, here over Win32HidPlatform and Wine's HID stack, must
// send what was recorded, in order. The guest judges by the receiver's
// verdict; the file is VU_WINE_FIRMWARE.
TEST_F(WineKernelTest, CommandLineUpdateSendsWhatTheLinuxRecordingHolds) {
  Need("played");
  CliOptions options;
  options.command = CliOptions::Command::Update;
  options.file = Env("VU_WINE_FIRMWARE");
  ASSERT_FALSE(options.file.empty());
  // As the recording was made (tests/replay/replay_fixture.h).
  options.yes = true;
  options.allow_reinstall = true;
  options.wait_seconds = kWaitSeconds;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out != nullptr && err != nullptr);
  CliEnvironment env;
  env.out = out;
  env.err = err;
  env.in = nullptr;
  NotifyingPlatform platform;
  const int code = RunUpdate(options, platform, env);
  EXPECT_EQ(code, kExitOk) << "stdout:\n" << Contents(out) << "stderr:\n" << Contents(err);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
