// A whole update through the real Win32 dialog, under wine64 on an X display
// (and the 32-bit build under the 32-bit Wine in a guest, run-wine32-tier.sh),
// against the simulated receiver: the test acts as the user from a thread of
// its own, only through window messages (the button clicked by a message,
// the real file-open dialog found and filled, both message boxes answered),
// checks the controls through the update's states, and takes a PNG of the
// dialog at each step. Also the rows of the dialog's scenarios
// (common/dialog_scenarios.h) played the same way, a logoff during the
// write, and the layout at the display's DPI.
//
//   dialog_update_tests --lang=en|zh [--dpi=N] --shots=DIR   (Wine's LANG
//   chooses the user's language, the prefix's LogPixels the display's DPI;
//   --lang and --dpi say which ones this run expects, --dpi 96 unless given)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/update.h"
#include "common/dat_file.h"
#include "common/dialog_scenarios.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_image.h"
#include "firmware/device_state.h"
#include "ui/updatedlg.h"
#include "platform/sim/sim_hid_bus.h"
#include "platform/inhibitor.h"
#include "platform/win32/win32_toolkit.h"
#include "platform/win32/windows_api.h"
#include "res/resources.h"
#include "wire/receiver_wire.h"

namespace {

using namespace std::chrono_literals;

std::string lang_option = "en";
std::string shots_dir;
int expected_dpi = 96;

constexpr uint16_t kProductCode = 0x600A;
constexpr uint32_t kOldVersion = 0x000000D2;  // 2.10
constexpr uint32_t kNewVersion = 0x000000D7;  // 2.15
constexpr uint32_t kZoneAddr = 0x4000;
constexpr uint32_t kRegionBytes = 0x3000;

// --- PNG of a window --------------------------------------------------------------

uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void Be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  Be32(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  Be32(png, Crc32(body.data(), body.size()));
}

// RGB rows into a PNG with stored (uncompressed) deflate blocks.
std::vector<uint8_t> Png(int width, int height, const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    const auto row = rgb.begin() + static_cast<long>(y) * width * 3;
    raw.insert(raw.end(), row, row + width * 3);
  }
  std::vector<uint8_t> z{0x78, 0x01};
  for (size_t at = 0; at < raw.size() || at == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
    at += n;
    if (last) break;
  }
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Be32(z, (b << 16) | a);
  std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  Be32(header, static_cast<uint32_t>(width));
  Be32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

// The window as it is on the screen, frame included.
void Screenshot(HWND window, const std::string& name) {
  if (shots_dir.empty()) return;
  // Painted first, its controls too: under emulation a window that has just
  // appeared may not have drawn them yet (another thread's windows are
  // painted by that thread before this returns).
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  RECT r{};
  GetWindowRect(window, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  GdiFlush();
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  const auto* px = static_cast<const uint8_t*>(bits);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    rgb[i * 3] = px[i * 4 + 2];
    rgb[i * 3 + 1] = px[i * 4 + 1];
    rgb[i * 3 + 2] = px[i * 4];
  }
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  const std::vector<uint8_t> png = Png(w, h, rgb);
  std::ofstream out(shots_dir + "/" + lang_option + "-" + name + ".png", std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

// --- the user ----------------------------------------------------------------------

std::wstring W(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring WindowText(HWND h) {
  wchar_t buffer[1024] = {};
  GetWindowTextW(h, buffer, 1024);
  return buffer;
}

// How long a step may take before the test gives up on it and says which:
// only a guard against a hang, minutes where a step takes a second, since
// under emulation (the 32-bit tier's guest, on a loaded machine) a window
// or a write can take many times what it takes here.
constexpr std::chrono::milliseconds kPatience = 150s;

// For states that stay once reached (a window open, a button on); what
// passes by (the bar's positions, a hint replaced) is waited for in the
// record instead, where it cannot be missed.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// A visible dialog owned by `owner` that has a control with that ID.
struct OwnedSearch {
  HWND owner;
  int id;
  HWND found;
};

// Window enumeration callbacks: CALLBACK (stdcall in a 32-bit program), which
// a lambda cannot be.
BOOL CALLBACK MatchOwned(HWND h, LPARAM p) {
  auto* s = reinterpret_cast<OwnedSearch*>(p);
  if (GetWindow(h, GW_OWNER) == s->owner && IsWindowVisible(h) && GetDlgItem(h, s->id) != nullptr) {
    s->found = h;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK CancelOwned(HWND h, LPARAM owner) {
  if (GetWindow(h, GW_OWNER) == reinterpret_cast<HWND>(owner)) {
    PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
  }
  return TRUE;
}

HWND FindOwned(HWND owner, int control_id) {
  OwnedSearch search{owner, control_id, nullptr};
  EnumWindows(MatchOwned, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

constexpr int kMessageBoxText = 0xFFFF;  // the message box's text control
constexpr int kFileNameEdit = 0x480;     // edt1: the file-open dialog's name field
constexpr int kFileNameCombo = 0x47C;    // cmb13: the same in the newer layout

// Answers whatever the dialog still shows and ends it, so that a failed step
// never leaves the test waiting on a message box.
void CloseEverything(HWND dialog) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (IsWindow(dialog) && std::chrono::steady_clock::now() < until) {
    EnumWindows(CancelOwned, reinterpret_cast<LPARAM>(dialog));
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    std::this_thread::sleep_for(50ms);
  }
}

// Answers a message box or file dialog and waits until it has gone.
bool Answer(HWND window, int command) {
  PostMessageW(window, WM_COMMAND, command, 0);
  return WaitFor([&] { return !IsWindow(window) || !IsWindowVisible(window); });
}

struct Controls {
  bool button_enabled;
  bool done_visible;
  int position;
};

Controls Read(HWND dialog) {
  return Controls{IsWindowEnabled(GetDlgItem(dialog, IDC_USB_UPDATE)) != FALSE,
                  IsWindowVisible(GetDlgItem(dialog, IDC_STATIC)) != FALSE,
                  static_cast<int>(SendMessageW(GetDlgItem(dialog, IDC_PROGRESS), PBM_GETPOS, 0, 0))};
}

// What the dialog did, in order, recorded on the user-interface thread as
// the messages are handled: every position its bar was set to, every text
// its hint was given, its button turned on or off, and the message boxes it
// opened, each with the button's state at that moment. Sampling the
// controls from the user's thread can miss a brief state on a loaded
// machine; the record cannot.
struct DialogEvent {
  enum class Kind { Bar, Hint, Button, Box, File, Act };
  Kind kind;
  int position;         // Bar
  std::wstring text;    // Hint, Box, Act
  bool button_enabled;  // the update button right after this event
  bool label_shown;     // the success label likewise
};

class EventRecord {
 public:
  static EventRecord& Of() {
    static EventRecord record;
    return record;
  }
  // Hooks the calling thread, which runs the dialog; forgets what came
  // before.
  void Start() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.clear();
    }
    hook_ = SetWindowsHookExW(WH_CALLWNDPROCRET, &Hook, nullptr, GetCurrentThreadId());
  }
  void Stop() {
    if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
    hook_ = nullptr;
  }
  bool Hooked() const { return hook_ != nullptr; }
  std::vector<DialogEvent> Events(std::optional<DialogEvent::Kind> kind = std::nullopt) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DialogEvent> out;
    for (const DialogEvent& e : events_) {
      if (!kind || e.kind == *kind) out.push_back(e);
    }
    return out;
  }
  std::vector<std::wstring> Hints() const {
    std::vector<std::wstring> out;
    for (const DialogEvent& e : Events(DialogEvent::Kind::Hint)) out.push_back(e.text);
    return out;
  }
  // Until an event that `matches` has been recorded (since Start), woken by
  // each new event; false only after `limit`.
  bool Await(const std::function<bool(const DialogEvent&)>& matches,
             std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return added_.wait_for(lock, limit, [&] {
      return std::any_of(events_.begin(), events_.end(), matches);
    });
  }
  bool AwaitBar(int at_least) const {
    return Await([&](const DialogEvent& e) {
      return e.kind == DialogEvent::Kind::Bar && e.position >= at_least;
    });
  }
  // An act of the test's, from its thread, between the dialog's events.
  void Acted(HWND dialog, const std::string& what) {
    Add(dialog, DialogEvent{DialogEvent::Kind::Act, 0, std::wstring(what.begin(), what.end()),
                            false, false});
  }
  bool AwaitHint(const std::wstring& text) const {
    return Await([&](const DialogEvent& e) {
      return e.kind == DialogEvent::Kind::Hint && e.text == text;
    });
  }

 private:
  static void Add(HWND dialog, DialogEvent event) {
    HWND button = GetDlgItem(dialog, IDC_USB_UPDATE);
    if (button == nullptr) return;
    event.button_enabled = IsWindowEnabled(button) != FALSE;
    event.label_shown = IsWindowVisible(GetDlgItem(dialog, IDC_STATIC)) != FALSE;
    {
      std::lock_guard<std::mutex> lock(Of().mutex_);
      Of().events_.push_back(std::move(event));
    }
    Of().added_.notify_all();
  }

  static LRESULT CALLBACK Hook(int code, WPARAM wparam, LPARAM lparam) {
    const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    if (code == HC_ACTION) {
      const int id = GetDlgCtrlID(call->hwnd);
      HWND parent = GetParent(call->hwnd);
      if (call->message == PBM_SETPOS && id == IDC_PROGRESS) {
        const int position = static_cast<int>(SendMessageW(call->hwnd, PBM_GETPOS, 0, 0));
        Add(parent, DialogEvent{DialogEvent::Kind::Bar, position, {}, false, false});
      } else if (call->message == WM_SETTEXT && id == IDC_HINT) {
        Add(parent, DialogEvent{DialogEvent::Kind::Hint, 0,
                                reinterpret_cast<const wchar_t*>(call->lParam), false, false});
      } else if (call->message == WM_ENABLE && id == IDC_USB_UPDATE) {
        Add(parent, DialogEvent{DialogEvent::Kind::Button, 0, {}, false, false});
      } else if (call->message == WM_INITDIALOG) {
        // A message box owned by the dialog (its text control), or its file
        // dialog (the name field, in either layout).
        HWND owner = GetWindow(call->hwnd, GW_OWNER);
        HWND text = GetDlgItem(call->hwnd, 0xFFFF);
        const bool ours = owner != nullptr && GetDlgItem(owner, IDC_USB_UPDATE) != nullptr;
        if (ours && text != nullptr) {
          wchar_t buffer[1024] = {};
          GetWindowTextW(text, buffer, 1024);
          Add(owner, DialogEvent{DialogEvent::Kind::Box, 0, buffer, false, false});
        } else if (ours && (GetDlgItem(call->hwnd, 0x480) != nullptr ||
                            GetDlgItem(call->hwnd, 0x47C) != nullptr)) {
          Add(owner, DialogEvent{DialogEvent::Kind::File, 0, {}, false, false});
        }
      }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }

  HHOOK hook_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<DialogEvent> events_;
};

std::vector<uint8_t> MakeImage() { return Pattern(kZoneAddr + kRegionBytes); }

// The file of `image`, image_end at its end, where the file dialog starts.
std::wstring WriteDat(const std::vector<uint8_t>& image) {
  const std::filesystem::path path = std::filesystem::current_path() / L"receiver_v2.15.dat";
  DatFile dat;
  dat.header.version = kNewVersion;
  dat.header.image_end = static_cast<uint32_t>(image.size());
  dat.header.firmware_type = kProductCode;
  dat.image = image;
  EXPECT_TRUE(WriteDatFile(path, dat)) << path.string();
  return path.wstring();
}

TEST(Win32Dialog, AWholeUpdateThroughTheRealDialog) {
  Win32Toolkit toolkit;
  const uint16_t language = toolkit.UserDefaultUILanguage();
  ASSERT_EQ(language == kLangChinesePrc, lang_option == "zh")
      << "Wine's user interface language is 0x" << std::hex << language;
  const uint32_t bank = language == kLangChinesePrc ? kChineseStringBase : kEnglishStringBase;
  auto text = [&](uint32_t n) { return W(toolkit.LoadString(bank + n)); };

  const std::vector<uint8_t> image = MakeImage();
  const std::wstring dat = WriteDat(image);

  SimHidBus bus;
  ReceiverConfig config;
  config.product_code = kProductCode;
  config.app_version = kOldVersion;
  config.next_version = kNewVersion;
  config.app_zone_addr = kZoneAddr;
  config.reenumerate_delay_ms = 300;
  config.usb_pacing = true;  // a write long enough to be seen
  ReceiverModel& receiver = bus.AddReceiver(config);
  receiver.Unplug();  // the dialog starts with no receiver
  // This thread runs the dialog.
  EventRecord::Of().Start();
  ASSERT_TRUE(EventRecord::Of().Hooked());

  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    failures.push_back(what);
  };
  std::wstring confirmation, success;
  uint32_t version_after = 0;

  std::thread user([&] {
    HWND dialog = nullptr;
    if (!WaitFor([&] {
          dialog = FindWindowW(L"#32770", text(6).c_str());
          return dialog != nullptr && IsWindowVisible(dialog);
        })) {
      return fail("the dialog did not open");
    }
    auto close = [&] { CloseEverything(dialog); };
    std::this_thread::sleep_for(300ms);  // first paint
    const Controls start = Read(dialog);
    if (start.button_enabled || start.done_visible || start.position != 0) {
      fail("start: the button is enabled, the success label shown or the bar moved");
    }
    if (WindowText(GetDlgItem(dialog, IDC_HINT)) != text(14)) fail("start: the hint's text");
    if (WindowText(GetDlgItem(dialog, IDC_USB_UPDATE)) != text(12)) fail("start: the button's caption");
    Screenshot(dialog, "1-start-no-receiver");

    receiver.PlugIn();
    if (!WaitFor([&] { return Read(dialog).button_enabled; })) {
      close();
      return fail("the receiver in application mode did not enable the button");
    }
    std::this_thread::sleep_for(200ms);
    Screenshot(dialog, "2-application-mode");

    HWND button = GetDlgItem(dialog, IDC_USB_UPDATE);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_USB_UPDATE, BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));

    HWND file_dialog = nullptr;
    if (!WaitFor([&] {
          file_dialog = FindOwned(dialog, kFileNameEdit);
          if (file_dialog == nullptr) file_dialog = FindOwned(dialog, kFileNameCombo);
          return file_dialog != nullptr;
        })) {
      close();
      return fail("no file-open dialog owned by the dialog");
    }
    std::this_thread::sleep_for(300ms);
    HWND name = GetDlgItem(file_dialog, kFileNameEdit);
    if (name == nullptr) name = GetDlgItem(file_dialog, kFileNameCombo);
    SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(dat.c_str()));
    if (!Answer(file_dialog, IDOK)) {
      close();
      return fail("the file-open dialog did not take the file name");
    }

    HWND box = nullptr;
    if (!WaitFor([&] { return (box = FindOwned(dialog, kMessageBoxText)) != nullptr; })) {
      close();
      return fail("no confirmation owned by the dialog");
    }
    confirmation = WindowText(GetDlgItem(box, kMessageBoxText));
    if (WindowText(box) != text(6)) fail("the confirmation's caption");
    if (!Answer(box, IDOK)) {
      close();
      return fail("the confirmation did not close");
    }

    // Mid-write, as the record tells it: the bar past 30.
    if (EventRecord::Of().AwaitBar(30)) Screenshot(dialog, "3-writing");
    if (!WaitFor([&] { return (box = FindOwned(dialog, kMessageBoxText)) != nullptr; })) {
      close();
      return fail("no success message");
    }
    success = WindowText(GetDlgItem(box, kMessageBoxText));
    if (WindowText(box) != text(6)) fail("the success message's caption");
    if (!Answer(box, IDOK)) {
      close();
      return fail("the success message did not close");
    }

    // Done: label shown, bar back at 0; the receiver comes back in
    // application mode and the button follows it.
    if (!WaitFor([&] {
          const Controls c = Read(dialog);
          return c.done_visible && c.position == 0 && c.button_enabled;
        })) {
      fail("after success: label, bar or button not as expected");
    }
    std::this_thread::sleep_for(300ms);
    Screenshot(dialog, "4-after-success");
    close();
  });

  // The receiver is still by then: the version the dialog read stays put.
  theApp.InitInstance(toolkit, bus, {},
                      [&](CUpdateDlg& dlg) { version_after = dlg.Session().AppVersion(); });
  EventRecord::Of().Stop();
  user.join();
  for (const auto& f : failures) ADD_FAILURE() << f;

  EXPECT_EQ(confirmation.find(text(5)), 0u) << "the confirmation starts with text 5";
  EXPECT_NE(confirmation.find(text(15)), std::wstring::npos);
  EXPECT_NE(confirmation.find(L"2.15"), std::wstring::npos);
  EXPECT_NE(confirmation.find(L"2.10"), std::wstring::npos);
  EXPECT_EQ(success, L"\n " + text(4) + L" \n");
  std::vector<DialogEvent> during;
  for (const DialogEvent& b : EventRecord::Of().Events(DialogEvent::Kind::Bar)) {
    if (b.position > 0 && b.position < 100) during.push_back(b);
  }
  ASSERT_FALSE(during.empty()) << "the bar never moved during the write";
  for (const DialogEvent& b : during) EXPECT_FALSE(b.button_enabled) << "button enabled mid-write";
  const std::vector<uint8_t> zone = receiver.Zone();
  ASSERT_GE(zone.size(), kRegionBytes);
  EXPECT_TRUE(std::equal(image.begin() + kZoneAddr, image.end(), zone.begin()))
      << "the receiver's flash differs from the image";
  EXPECT_EQ(version_after, kNewVersion);
  DeleteFileW(dat.c_str());
}

// --- the receiver's state told, and a way on ------------------------------------------

// The texts of the user's bank, as the dialog shows them.
struct Texts {
  Win32Toolkit& toolkit;
  std::wstring operator()(uint32_t n) const {
    const uint32_t bank = toolkit.UserDefaultUILanguage() == kLangChinesePrc ? kChineseStringBase
                                                                               : kEnglishStringBase;
    return W(toolkit.LoadString(bank + n));
  }
};

ReceiverConfig StateReceiver(ReceiverMode mode) {
  ReceiverConfig config;
  config.product_code = kProductCode;
  config.app_version = kOldVersion;
  config.next_version = kNewVersion;
  config.app_zone_addr = kZoneAddr;
  config.reenumerate_delay_ms = 300;
  config.usb_pacing = true;  // a write long enough to act during
  config.start_mode = mode;
  return config;
}

// Runs the dialog on this thread, recorded, while `user` acts from another
// and reports what went wrong; returns those reports.
std::vector<std::string> RunWithUser(Win32Toolkit& toolkit, SimHidBus& bus,
                                     const std::function<void(std::vector<std::string>&)>& user,
                                     const DialogStarting& starting = nullptr) {
  std::vector<std::string> failures;
  EventRecord::Of().Start();
  if (!EventRecord::Of().Hooked()) return {"the record could not hook the dialog's thread"};
  std::thread acting([&] { user(failures); });
  theApp.InitInstance(toolkit, bus, {}, nullptr, starting);
  EventRecord::Of().Stop();
  acting.join();
  return failures;
}

HWND WaitForDialog(const std::wstring& title) {
  HWND dialog = nullptr;
  WaitFor([&] {
    dialog = FindWindowW(L"#32770", title.c_str());
    return dialog != nullptr && IsWindowVisible(dialog);
  });
  return dialog;
}

HWND WaitForFileDialog(HWND dialog) {
  HWND file_dialog = nullptr;
  WaitFor([&] {
    file_dialog = FindOwned(dialog, kFileNameEdit);
    if (file_dialog == nullptr) file_dialog = FindOwned(dialog, kFileNameCombo);
    return file_dialog != nullptr;
  });
  return file_dialog;
}

bool ChooseFile(HWND file_dialog, const std::wstring& path) {
  std::this_thread::sleep_for(300ms);
  HWND name = GetDlgItem(file_dialog, kFileNameEdit);
  if (name == nullptr) name = GetDlgItem(file_dialog, kFileNameCombo);
  SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
  return Answer(file_dialog, IDOK);
}

HWND WaitForBox(HWND dialog) {
  HWND box = nullptr;
  WaitFor([&] { return (box = FindOwned(dialog, kMessageBoxText)) != nullptr; });
  return box;
}

void Click(HWND dialog) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_USB_UPDATE, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDC_USB_UPDATE)));
}

// An update begun as a user begins it: the button once the receiver enables
// it, the file, OK on the versions, until the bar reaches 20. Empty when the
// write is under way; otherwise what did not happen.
std::string BeginWrite(HWND dialog, const std::wstring& dat) {
  if (!WaitFor([&] { return Read(dialog).button_enabled; })) {
    return "the receiver did not enable the button";
  }
  Click(dialog);
  HWND files = WaitForFileDialog(dialog);
  if (files == nullptr || !ChooseFile(files, dat)) return "no file chosen";
  HWND box = WaitForBox(dialog);
  if (box == nullptr || !Answer(box, IDOK)) return "no confirmation";
  if (!EventRecord::Of().AwaitBar(20)) return "the write did not start";
  return {};
}

// The dialog's frame against the middle of the work area, in pixels.
bool Centred(HWND dialog) {
  RECT area{}, window{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  GetWindowRect(dialog, &window);
  const int dx = (window.left + window.right) - (area.left + area.right);
  const int dy = (window.top + window.bottom) - (area.top + area.bottom);
  return std::abs(dx) <= 2 && std::abs(dy) <= 2;
}

// Focus: a key's messages as the keyboard posts them, to the window that
// has the focus (the dialog when none has it).
HWND FocusOf(DWORD ui_thread) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(ui_thread, &info) ? info.hwndFocus : nullptr;
}
void Key(HWND dialog, DWORD ui_thread, WPARAM key, LPARAM scan) {
  HWND focus = FocusOf(ui_thread);
  HWND to = focus != nullptr ? focus : dialog;
  PostMessageW(to, WM_KEYDOWN, key, 0x00000001 | scan << 16);
  PostMessageW(to, WM_KEYUP, key, 0xC0000001 | scan << 16);
}
void AltF4(HWND dialog) {
  PostMessageW(dialog, WM_SYSKEYDOWN, VK_F4, 0x203E0001);
  PostMessageW(dialog, WM_SYSKEYUP, VK_F4, 0xE03E0001);
}

// --- the dialog's scenarios -------------------------------------------------------

// The record in the table's words (common/dialog_scenarios.h).
std::vector<std::string> ScenarioRecord(uint16_t language) {
  std::vector<std::string> out;
  for (const DialogEvent& e : EventRecord::Of().Events()) {
    const std::u16string text(e.text.begin(), e.text.end());
    switch (e.kind) {
      case DialogEvent::Kind::Hint:
        out.push_back(HintRecord(text, language, e.button_enabled, e.label_shown));
        break;
      case DialogEvent::Kind::Box: out.push_back(BoxRecord(text, language)); break;
      case DialogEvent::Kind::File: out.push_back("file"); break;
      case DialogEvent::Kind::Act: out.push_back(Utf16ToUtf8(text)); break;
      default: break;
    }
  }
  return out;
}

// The user's thread: each step of `row` in turn, only through window
// messages; a close is the close box, or Alt+F4 after keys. Every box and file dialog is the dialog's own, and the
// dialog is centred on the work area. Returns what went wrong.
void PlayScenario(const DialogScenario& row, const Texts& text, DWORD ui_thread,
                  ReceiverModel& receiver, const std::wstring& dat,
                  std::vector<std::string>& fail) {
  HWND dialog = WaitForDialog(text(6));
  if (dialog == nullptr) return fail.push_back("the dialog did not open");
  auto give_up = [&](const std::string& what) {
    fail.push_back(what);
    CloseEverything(dialog);
  };
  const auto act = [&](Act a) {
    if (const std::string what = ActRecord(a); !what.empty()) EventRecord::Of().Acted(dialog, what);
  };
  const auto on = [&] { return Read(dialog).button_enabled; };
  int shots = 0;
  bool keyboard = false;  // the keys pressed: the close that follows is Alt+F4
  const auto shot = [&](const std::string& what) {
    Screenshot(dialog, std::string("scenario-") + row.name + "-" + std::to_string(++shots) + "-" +
                           what);
  };
  for (const Step& step : row.steps) {
    const std::string what = StepName(step);
    if (!IsWindow(dialog)) return fail.push_back("the dialog ended before the step to " + what);
    switch (step.act) {
      case Act::PlugIn:
        act(step.act);
        receiver.PlugIn();
        break;
      case Act::Click:
      case Act::Close:
        if (!WaitFor(on)) return give_up("the button stayed off for the step to " + what);
        act(step.act);
        if (step.act == Act::Click) {
          Click(dialog);
        } else {
          PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
          if (!WaitFor([&] { return !IsWindow(dialog); })) return give_up("the close did not end it");
        }
        break;
      case Act::Enter:
        if (!WaitFor([&] { return on() && FocusOf(ui_thread) == GetDlgItem(dialog, IDC_USB_UPDATE); })) {
          return give_up("the button was not on and focused for the step to " + what);
        }
        act(step.act);
        Key(dialog, ui_thread, VK_RETURN, 0x1C);
        break;
      case Act::ChooseFile:
      case Act::CancelFile: {
        HWND files = WaitForFileDialog(dialog);
        if (files == nullptr) return give_up("no file dialog owned by the dialog to " + what);
        if (!Centred(dialog)) fail.push_back("the dialog is not centred under its file dialog");
        std::this_thread::sleep_for(300ms);
        Screenshot(GetDesktopWindow(), std::string("scenario-") + row.name + "-" +
                                           std::to_string(++shots) + "-file-dialog");
        const bool done = step.act == Act::ChooseFile ? ChooseFile(files, dat)
                                                      : Answer(files, IDCANCEL);
        if (!done) return give_up("the file dialog did not close");
        break;
      }
      case Act::Confirm:
      case Act::Decline:
      case Act::AckBox:
      case Act::StopYes: {
        HWND box = WaitForBox(dialog);
        if (box == nullptr) return give_up("no box owned by the dialog to " + what);
        if (WindowText(box) != text(6)) fail.push_back("a box's caption");
        const int answer = step.act == Act::Decline ? IDCANCEL : IDOK;
        if (!Answer(box, answer)) return give_up("the box did not close");
        break;
      }
      case Act::StopNo: {
        HWND question = WaitForBox(dialog);
        if (question == nullptr) return give_up("no stop question");
        // Enter answers the default: Cancel, going on.
        if (!WaitFor([&] { return GetDlgCtrlID(FocusOf(ui_thread)) == IDCANCEL; }, 5s)) {
          fail.push_back("the stop question's default is not Cancel");
        }
        Key(question, ui_thread, VK_RETURN, 0x1C);
        if (!WaitFor([&] { return !IsWindow(question) || !IsWindowVisible(question); })) {
          return give_up("Enter did not answer the question");
        }
        break;
      }
      case Act::UnplugMidWrite:
      case Act::KeysMidWrite:
      case Act::CloseMidWrite:
        if (!EventRecord::Of().AwaitBar(20)) return give_up("the write did not reach 20");
        act(step.act);
        if (step.act == Act::UnplugMidWrite) {
          receiver.Unplug();
        } else if (step.act == Act::KeysMidWrite) {
          Key(dialog, ui_thread, VK_ESCAPE, 0x01);
          Key(dialog, ui_thread, VK_RETURN, 0x1C);
          keyboard = true;
        } else if (keyboard) {
          AltF4(dialog);
        } else {
          PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        break;
      case Act::AwaitHint:
        if (!EventRecord::Of().AwaitHint(text(static_cast<uint32_t>(step.hint)))) {
          return give_up("no hint for the step to " + what);
        }
        std::this_thread::sleep_for(200ms);
        shot(HintName(step.hint));
        break;
    }
  }
}

class Win32Scenario : public ::testing::TestWithParam<DialogScenario> {};

TEST_P(Win32Scenario, LeavesItsRecord) {
  const DialogScenario& row = GetParam();
  Win32Toolkit toolkit;
  const Texts text{toolkit};
  DatFile file = ScenarioDat(row);
  const std::filesystem::path path = std::filesystem::current_path() / L"scenario.dat";
  ASSERT_TRUE(WriteDatFile(path, file));
  SimHidBus bus;
  ReceiverConfig config = ScenarioReceiver(row);
  config.reenumerate_delay_ms = 300;  // a restart a window system can follow
  ReceiverModel& receiver = bus.AddReceiver(config);
  if (row.fault) receiver.AddFault(*row.fault);
  const DWORD ui_thread = GetCurrentThreadId();

  const auto failures = RunWithUser(
      toolkit, bus,
      [&](std::vector<std::string>& fail) {
        PlayScenario(row, text, ui_thread, receiver, path.wstring(), fail);
      },
      [&](CUpdateDlg& dlg) {
        if (row.short_waits) dlg.SetWaits(kShortBootLoaderWaitMs, kShortReturnWaitMs);
      });
  for (const auto& f : failures) ADD_FAILURE() << f;

  EXPECT_EQ(ScenarioRecord(toolkit.UserDefaultUILanguage()), row.record);
  EXPECT_EQ(receiver.Mode(), row.mode);
  EXPECT_EQ(receiver.Erases(), row.erases);
  EXPECT_EQ(receiver.UpdateVerified(), row.verified);
  DeleteFileW(path.wstring().c_str());
}

INSTANTIATE_TEST_SUITE_P(Win32, Win32Scenario, ::testing::ValuesIn(ScenariosFor(kWin32)),
                         [](const ::testing::TestParamInfo<DialogScenario>& param) {
                           return std::string(param.param.name);
                         });

// A logoff or shutdown during the write (WM_QUERYENDSESSION, as Windows
// sends it): held off, with no question; the write stops after its block
// and the window stays, its hint saying where the receiver waits. Asked
// again with nothing running, the dialog ends. The machine is kept awake
// from before the erase to the stop.
TEST(Win32DialogState, LogoffDuringTheWriteStopsItAfterTheBlockAndTheWindowStays) {
  Win32Toolkit toolkit;
  const Texts text{toolkit};
  struct Awake {
    bool taken;
    uint32_t erases;
  };
  std::vector<Awake> awake;
  SimHidBus bus;
  ReceiverModel& receiver = bus.AddReceiver(StateReceiver(ReceiverMode::Application));
  RecordingInhibitor inhibitor([&](bool taken) { awake.push_back({taken, receiver.Erases()}); });
  toolkit.SetWriteInhibitor(&inhibitor);
  const std::wstring dat = WriteDat(MakeImage());
  LRESULT during = -1, after = -1;
  bool open_after_stop = false, closed = false;

  const auto failures = RunWithUser(toolkit, bus, [&](std::vector<std::string>& fail) {
    HWND dialog = WaitForDialog(text(6));
    if (dialog == nullptr) return fail.push_back("the dialog did not open");
    auto give_up = [&](const std::string& what) {
      fail.push_back(what);
      CloseEverything(dialog);
    };
    if (const std::string failed = BeginWrite(dialog, dat); !failed.empty()) {
      return give_up(failed);
    }
    during = SendMessageW(dialog, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    if (!EventRecord::Of().AwaitHint(text(10))) return give_up("nothing said of the stop");
    open_after_stop =
        IsWindowVisible(dialog) != FALSE && FindOwned(dialog, kMessageBoxText) == nullptr;
    after = SendMessageW(dialog, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    closed = WaitFor([&] { return !IsWindow(dialog); });
    if (!closed) CloseEverything(dialog);
  });
  for (const auto& f : failures) ADD_FAILURE() << f;

  EXPECT_EQ(during, FALSE);
  EXPECT_EQ(after, TRUE);
  EXPECT_TRUE(open_after_stop);
  EXPECT_TRUE(closed);
  const std::vector<std::wstring> hints = EventRecord::Of().Hints();
  ASSERT_FALSE(hints.empty());
  EXPECT_EQ(hints.back(), text(10));
  EXPECT_EQ(std::find(hints.begin(), hints.end(), text(11)), hints.end());
  EXPECT_EQ(receiver.Mode(), ReceiverMode::Boot);
  EXPECT_EQ(receiver.Erases(), 1u);
  EXPECT_EQ(receiver.CommandCount(CMD_RESET), 0u);
  EXPECT_FALSE(receiver.UpdateVerified());
  ASSERT_EQ(awake.size(), 2u);
  EXPECT_TRUE(awake[0].taken);
  EXPECT_EQ(awake[0].erases, 0u);
  EXPECT_FALSE(awake[1].taken);
  EXPECT_EQ(awake[1].erases, 1u);
  DeleteFileW(dat.c_str());
}

// The width of an icon's colour image, in pixels.
int IconWidth(HICON icon) {
  ICONINFO info{};
  if (icon == nullptr || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// At the display's DPI the dialog is drawn at that scale, not stretched from
// 96: its window reports the DPI, the client area and every control are the
// template's dialog units mapped through the dialog's own font, and the
// window's icons are the system's sizes at that DPI.
TEST(Win32DialogLayout, TheTemplateAtTheDisplaysDpi) {
  Win32Toolkit toolkit;
  const Texts text{toolkit};
  SimHidBus bus;
  bus.AddReceiver(StateReceiver(ReceiverMode::Application));
  int window_dpi = 0, big_icon = 0, small_icon = 0;
  std::vector<std::string> layout;  // "what: got, want" for each rectangle that differs

  const auto failures = RunWithUser(toolkit, bus, [&](std::vector<std::string>& fail) {
    HWND dialog = WaitForDialog(text(6));
    if (dialog == nullptr) return fail.push_back("the dialog did not open");
    HDC dc = GetDC(dialog);
    window_dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(dialog, dc);
    // The system maps a control's place and its size each on their own.
    auto compare = [&](const std::string& what, RECT got, int x, int y, int cx, int cy) {
      RECT want{x, y, cx, cy};
      MapDialogRect(dialog, &want);
      const int w = got.right - got.left, h = got.bottom - got.top;
      if (got.left != want.left || got.top != want.top || w != want.right || h != want.bottom) {
        layout.push_back(what + ": " + std::to_string(got.left) + "," + std::to_string(got.top) +
                         " " + std::to_string(w) + "x" + std::to_string(h) + ", want " +
                         std::to_string(want.left) + "," + std::to_string(want.top) + " " +
                         std::to_string(want.right) + "x" + std::to_string(want.bottom));
      }
    };
    const DialogTemplate& t = UpdateDialogTemplate();
    RECT client{};
    GetClientRect(dialog, &client);
    compare("client area", client, 0, 0, t.cx, t.cy);
    // The children in the template's order, as the dialog created them.
    HWND child = GetWindow(dialog, GW_CHILD);
    for (size_t i = 0; i < t.controls.size(); ++i, child = GetWindow(child, GW_HWNDNEXT)) {
      const DialogControlTemplate& c = t.controls[i];
      if (child == nullptr) {
        layout.push_back("control " + std::to_string(i) + " is missing");
        break;
      }
      RECT got{};
      GetWindowRect(child, &got);
      MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&got), 2);
      compare("control " + std::to_string(c.id), got, c.x, c.y, c.cx, c.cy);
    }
    big_icon = IconWidth(reinterpret_cast<HICON>(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0)));
    small_icon =
        IconWidth(reinterpret_cast<HICON>(SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0)));
    Screenshot(dialog, "0-layout");
    CloseEverything(dialog);
  });
  for (const auto& f : failures) ADD_FAILURE() << f;

  EXPECT_EQ(window_dpi, expected_dpi);
  EXPECT_EQ(layout, std::vector<std::string>{});
  EXPECT_EQ(big_icon, MulDiv(32, expected_dpi, 96));
  EXPECT_EQ(small_icon, MulDiv(16, expected_dpi, 96));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--lang=", 0) == 0) lang_option = a.substr(7);
    if (a.rfind("--shots=", 0) == 0) shots_dir = a.substr(8);
    if (a.rfind("--dpi=", 0) == 0) expected_dpi = std::stoi(a.substr(6));
  }
  if (!shots_dir.empty()) CreateDirectoryA(shots_dir.c_str(), nullptr);
  return RUN_ALL_TESTS();
}
