// The Win32 back ends on the real API (run under Wine): the bounded read on
// an overlapped handle that reads like a HID handle (a named pipe whose other
// end the test writes, late or never), enumeration and notification
// registration through CHid, the toolkit's resources and files. Its calls
// from other threads follow the rules every toolkit follows (tests/toolkit/).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "diag/trace.h"
#include "hid/hid.h"
#include "platform/win32/win32_hid_platform.h"
#include "platform/win32/win32_toolkit.h"
#include "platform/win32/win32_update_locks.h"
#include "platform/win32/windows_api.h"
#include "res/resources.h"

#include <sddl.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The length of each report sent and of each read asked for through ReportPipe, so one read takes
// exactly one report.
constexpr uint32_t kReportBytes = 65;
// Fills a buffer before a read. The value must not occur in the report that could wrongly arrive
// there: the one starting at 0x33 runs to 0x73, so even a single byte of it would show.
constexpr uint8_t kUntouched = 0xEE;

// The process id keeps test programs running side by side apart, and the counter keeps the pipes
// within one program apart. The name is plain ASCII, so copying it character by character gives
// valid UTF-16.
std::u16string PipeName() {
  static std::atomic<int> serial{0};
  const std::string name = "\\\\.\\pipe\\vu-read-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(serial++);
  return std::u16string(name.begin(), name.end());
}

// A message pipe: the test writes reports into `server`; `client` is opened
// through the HID back end as the read channel is.
class ReportPipe {
 public:
  ReportPipe() : name_(PipeName()) {
    const std::wstring wide(name_.begin(), name_.end());
    // The server end must exist before the client opens the name, or that open would fail. The
    // open itself connects the two ends, so no wait for a connection is needed. A write fits the
    // 4096-byte buffer and returns before anyone reads it.
    server_ = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                               4096, 0, nullptr);
    // A wait with a time limit needs an overlapped handle; a synchronous read could not be given
    // up.
    client_ = platform_.Open(name_, kHidAccessRead | kHidAccessWrite,
                             kHidShareRead | kHidShareWrite, kHidOpenOverlapped);
  }
  ~ReportPipe() {
    CloseServer();
    platform_.Close(client_);
  }
  bool Ok() const { return server_ != INVALID_HANDLE_VALUE && client_ != kInvalidHidHandle; }

  // Writes a ramp of bytes from the given start, wrapping after 0xFF: 0x10 gives 0x10 to 0x50. The
  // start therefore identifies the report, and HoldsReport checks for the same ramp.
  void Send(uint8_t first) {
    std::array<uint8_t, kReportBytes> report{};
    for (uint32_t i = 0; i < kReportBytes; ++i) report[i] = static_cast<uint8_t>(first + i);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(server_, report.data(), kReportBytes, &written, nullptr));
  }
  // May be called twice: a test can close the server end early, and the destructor then finds the
  // handle already cleared.
  void CloseServer() {
    if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
    server_ = INVALID_HANDLE_VALUE;
  }
  uint32_t Read(uint8_t* buffer, uint32_t timeout_ms) {
    return platform_.ReadInput(client_, buffer, kReportBytes, timeout_ms);
  }
  Win32HidPlatform& Platform() { return platform_; }
  HidHandle Client() const { return client_; }

 private:
  Win32HidPlatform platform_;
  std::u16string name_;
  HANDLE server_ = INVALID_HANDLE_VALUE;
  HidHandle client_ = kInvalidHidHandle;
};

bool HoldsReport(const uint8_t* buffer, uint8_t first) {
  for (uint32_t i = 0; i < kReportBytes; ++i) {
    if (buffer[i] != static_cast<uint8_t>(first + i)) return false;
  }
  return true;
}

bool Untouched(const uint8_t* buffer) {
  for (uint32_t i = 0; i < kReportBytes; ++i) {
    if (buffer[i] != kUntouched) return false;
  }
  return true;
}

TEST(Win32BoundedRead, ReportsWaitingInTheQueueAreTakenAtOnceInArrivalOrder) {
  ReportPipe pipe;
  ASSERT_TRUE(pipe.Ok());
  // Both reports are in the pipe before the first read. Their ramps overlap, but the first bytes
  // differ, so a swapped order fails.
  pipe.Send(0x10);
  pipe.Send(0x40);
  std::array<uint8_t, kReportBytes> buffer;
  buffer.fill(kUntouched);
  EXPECT_EQ(pipe.Read(buffer.data(), 200), kReadOk);
  EXPECT_TRUE(HoldsReport(buffer.data(), 0x10));
  EXPECT_EQ(pipe.Read(buffer.data(), 200), kReadOk);
  EXPECT_TRUE(HoldsReport(buffer.data(), 0x40));
}

TEST(Win32BoundedRead, AReportArrivingDuringTheWaitEndsIt) {
  ReportPipe pipe;
  ASSERT_TRUE(pipe.Ok());
  // The report comes about 50 ms into a wait of up to 5 seconds, which leaves ample room on a slow
  // machine.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    pipe.Send(0x21);
  });
  std::array<uint8_t, kReportBytes> buffer;
  buffer.fill(kUntouched);
  EXPECT_EQ(pipe.Read(buffer.data(), 5000), kReadOk);
  // The thread uses the pipe by reference and must have ended before the pipe goes away.
  writer.join();
  EXPECT_TRUE(HoldsReport(buffer.data(), 0x21));
}

// The time-out: 258 after the wait, the read cancelled and finished, the
// buffer never written afterwards, and a late report goes to the next read.
TEST(Win32BoundedRead, TimeOutCancelsTheReadAndALateReportGoesToTheNextRead) {
  ReportPipe pipe;
  ASSERT_TRUE(pipe.Ok());
  std::array<uint8_t, kReportBytes> buffer;
  buffer.fill(kUntouched);
  const auto started = Clock::now();
  EXPECT_EQ(pipe.Read(buffer.data(), 150), kReadTimeout);
  // The bound is 10 ms below the time-out, to allow for coarse timers.
  EXPECT_GE(Clock::now() - started, 140ms);
  EXPECT_TRUE(Untouched(buffer.data()));

  pipe.Send(0x33);  // after the read has returned
  // Gives a read that was still pending the time to complete into the old buffer, where the next
  // check would see it.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Untouched(buffer.data())) << "the cancelled read wrote into the buffer";

  std::array<uint8_t, kReportBytes> next;
  next.fill(kUntouched);
  // A read left pending would have taken this report, and this call would time out.
  EXPECT_EQ(pipe.Read(next.data(), 1000), kReadOk);
  EXPECT_TRUE(HoldsReport(next.data(), 0x33));
}

// The other end gone before or during the read: no report, the whole
// time-out waited, the buffer untouched.
TEST(Win32BoundedRead, AFailedReadWaitsOutTheTimeOutAndDeliversNothing) {
  struct Case {
    const char* name;
    bool close_before;
  };
  for (const Case c : {Case{"gone before the read", true}, Case{"gone during the read", false}}) {
    SCOPED_TRACE(c.name);
    ReportPipe pipe;
    // Checked before the thread starts: an assertion that returned with a running thread would end
    // the program in the thread's destructor.
    ASSERT_TRUE(pipe.Ok());
    std::thread closer;
    if (c.close_before) {
      pipe.CloseServer();
    } else {
      // Closes the server end 40 ms into the 200 ms wait, so the failure arrives while the read is
      // pending.
      closer = std::thread([&] {
        std::this_thread::sleep_for(40ms);
        pipe.CloseServer();
      });
    }
    std::array<uint8_t, kReportBytes> buffer;
    buffer.fill(kUntouched);
    const auto started = Clock::now();
    EXPECT_EQ(pipe.Read(buffer.data(), 200), kReadTimeout);
    // The failure comes at once or after 40 ms, so a return at that moment would fall well short
    // of 190 ms.
    EXPECT_GE(Clock::now() - started, 190ms);
    // A thread exists just in the second case.
    if (closer.joinable()) closer.join();
    EXPECT_TRUE(Untouched(buffer.data()));
  }
}

TEST(Win32HidBackEnd, WritesOneReportSynchronouslyAndRefusesOnAClosedPeer) {
  ReportPipe pipe;
  ASSERT_TRUE(pipe.Ok());
  std::array<uint8_t, kReportBytes> report{};
  report[0] = 0x00;
  report[1] = 0xC1;
  // The write channel: opened for synchronous writes, as CHid opens it.
  const std::u16string path = u"\\\\.\\pipe\\vu-write-" +
                              [] {
                                const std::string s = std::to_string(GetCurrentProcessId());
                                return std::u16string(s.begin(), s.end());
                              }();
  const std::wstring wide(path.begin(), path.end());
  HANDLE server = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  Win32HidPlatform platform;
  const HidHandle write = platform.Open(path, kHidAccessWrite, kHidShareRead | kHidShareWrite,
                                        kHidOpenSynchronous);
  ASSERT_NE(write, kInvalidHidHandle);
  // The report fits the pipe's buffer, so this synchronous write returns although the same thread
  // reads it afterwards.
  EXPECT_TRUE(platform.Write(write, report.data(), kReportBytes));
  std::array<uint8_t, 128> got{};
  DWORD read = 0;
  // The buffer is larger than a report, so the count read shows the true length of the message.
  ASSERT_TRUE(ReadFile(server, got.data(), static_cast<DWORD>(got.size()), &read, nullptr));
  EXPECT_EQ(read, kReportBytes);
  EXPECT_EQ(got[1], 0xC1);
  CloseHandle(server);
  // The write handle is still open here, but its peer is gone, so the failure must come from the
  // write itself.
  EXPECT_FALSE(platform.Write(write, report.data(), kReportBytes));
  platform.Close(write);
  // Nobody created this pipe; a failed open has to give the invalid handle.
  EXPECT_EQ(platform.Open(u"\\\\.\\pipe\\vu-nobody-listens", kHidAccessRead, kHidShareRead,
                          kHidOpenOverlapped),
            kInvalidHidHandle);
}

// A plain window standing in for the dialog.
class NativeWindowTarget : public DeviceEventTarget {
 public:
  NativeWindowTarget() {
    // STATIC is a class that Windows itself provides, so none has to be registered. Without
    // WS_VISIBLE the window stays hidden.
    hwnd_ = CreateWindowExW(0, L"STATIC", L"vu", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  }
  ~NativeWindowTarget() override { DestroyWindow(hwnd_); }
  void PostDeviceChange(uint32_t, uintptr_t) override {}
  void* NativeWindow() const override { return hwnd_; }

 private:
  HWND hwnd_;
};

// Wine has no HID devices of its own here: the search walks an empty set and
// still registers the window for HID notifications, once.
TEST(Win32HidBackEnd, ConnectSearchesTheRealInterfaceSetAndRegistersTheWindowOnce) {
  CaptureTraceSink sink;
  ScopedTraceSink scoped(&sink);
  Win32HidPlatform platform;
  NativeWindowTarget window;
  {
    CHid hid(platform);
    hid.SetNotifyTarget(&window);
    EXPECT_EQ(hid.Connect(), 0);
    EXPECT_NE(hid.Registration(), nullptr) << "RegisterDeviceNotificationW failed";
    const NotifyHandle first = hid.Registration();
    EXPECT_EQ(hid.Connect(), 0);
    // The same handle after a second Connect shows that the first registration was kept and not
    // replaced.
    EXPECT_EQ(hid.Registration(), first);
  }
  // One message for each of the two Connect calls: both went through the search and found nothing.
  EXPECT_EQ(sink.Count("My Device not detected.\n"), 2u);
  const InterfaceSet set = platform.OpenInterfaceSet();
  ASSERT_NE(set, nullptr);
  // Counts up from index 0 until the enumeration reports no more. The limit of 1000 turns an
  // endless enumeration into a failed test instead of a hang.
  uint32_t count = 0;
  while (count < 1000 && platform.EnumInterface(set, count)) ++count;
  EXPECT_LT(count, 1000u) << "the enumeration does not end";
  platform.CloseInterfaceSet(set);
}

// --- toolkit ----------------------------------------------------------------------

TEST(Win32Toolkit, StringsComeFromTheProgramsOwnStringTable) {
  Win32Toolkit toolkit;
  for (const auto& [id, text] : StringTable()) {
    EXPECT_EQ(toolkit.LoadString(id), text) << "string " << id;
  }
  // An id without text gives an empty string and no error, whether it is an empty slot or far from
  // any string in use.
  EXPECT_EQ(toolkit.LoadString(kChineseStringBase), u"") << "an empty slot";
  EXPECT_EQ(toolkit.LoadString(9999), u"");
}

TEST(Win32Toolkit, FilesOpenByWidePathWithoutSharingAndSeek) {
  Win32Toolkit toolkit;
  const std::u16string dir = toolkit.CurrentDirectory();
  ASSERT_FALSE(dir.empty());
  // The Chinese characters test the wide path: a conversion through a narrow code page could lose
  // them.
  const std::u16string path = dir + u"\\固件-test.dat";
  const std::wstring wide(path.begin(), path.end());
  HANDLE out = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(out, "0123456789", 10, &written, nullptr);
  // The writer opened the file with no sharing, so its handle must be closed before the toolkit
  // can open the file.
  CloseHandle(out);
  {
    auto file = toolkit.OpenForReading(path);
    ASSERT_NE(file, nullptr);
    // Tried while the first file object is still held, so success would mean that it allows
    // sharing.
    EXPECT_EQ(toolkit.OpenForReading(path), nullptr) << "the file was opened shared";
    char buffer[8] = {};
    ASSERT_TRUE(file->Seek(7));
    // Seeking to 7 in a file of 10 bytes leaves 3, so a request for 8 gives "789" and the next one
    // gives 0 at the end of the file.
    EXPECT_EQ(file->Read(buffer, 8), 3);
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(file->Read(buffer, 8), 0);
  }
  // Comes after the inner scope because the deletion would fail while the file is held open
  // without sharing.
  DeleteFileW(wide.c_str());
  EXPECT_EQ(toolkit.OpenForReading(path), nullptr);
}


// The update lock, one named object seen from every session: a second
// attempt is busy and names this process and its user; an object of that
// name someone else made, that nobody may open, is busy too, never skipped;
// one of another kind refuses the lock. Let go, it is free again.
TEST(Win32UpdateLocks, OneHolderAtATimeAndAnotherOwnersObjectIsBusy) {
  Win32UpdateLocks locks;
  const std::string port = "location:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" +
                           std::to_string(GetCurrentProcessId()) + ")";
  UpdateLockAttempt held = locks.TryLock(port);
  ASSERT_NE(held.hold, nullptr) << held.problem;
  EXPECT_EQ(held.lock_name.rfind("Global\\vantrel-update-", 0), 0u) << held.lock_name;
  const UpdateLockAttempt busy = locks.TryLock(port);
  EXPECT_TRUE(busy.Busy());
  EXPECT_EQ(busy.holder_pid, GetCurrentProcessId());
  EXPECT_FALSE(busy.holder_user.empty());
  EXPECT_EQ(locks.Holder(port), GetCurrentProcessId());
  held.hold.reset();
  EXPECT_EQ(locks.Holder(port), 0u);
  UpdateLockAttempt again = locks.TryLock(port);
  EXPECT_NE(again.hold, nullptr);
  again.hold.reset();

  struct Planted {
    const char* name;
    std::function<HANDLE(const std::wstring&)> make;
    bool busy;
  };
  const Planted planted[] = {
      {"a semaphore nobody may open",
       [](const std::wstring& name) {
         PSECURITY_DESCRIPTOR none = nullptr;
         ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1, &none,
                                                              nullptr);
         SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), none, FALSE};
         HANDLE h = CreateSemaphoreW(&security, 0, 1, name.c_str());
         LocalFree(none);
         return h;
       },
       true},
      {"an event", [](const std::wstring& name) { return CreateEventW(nullptr, TRUE, FALSE, name.c_str()); },
       false},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    const std::string other = port + "-" + p.name;
    const std::string object = "Global\\vantrel-update-" + other;
    HANDLE h = p.make(std::wstring(object.begin(), object.end()));
    ASSERT_NE(h, nullptr);
    const UpdateLockAttempt attempt = locks.TryLock(other);
    EXPECT_EQ(attempt.hold, nullptr);
    EXPECT_EQ(attempt.Busy(), p.busy) << attempt.problem;
    CloseHandle(h);
    EXPECT_NE(locks.TryLock(other).hold, nullptr);
  }
}

}  // namespace
