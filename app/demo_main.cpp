// vantrel-update-demo: the whole update, through the real dialog, on a
// simulated receiver with the headless toolkit. A scripted user presses the
// button, picks a generated .dat file and confirms; every control change,
// message box and trace line is printed. Exits 0 only when the update
// succeeded, the receiver came back with the new version and its flash holds
// the image.
//
// Usage: vantrel-update-demo [zh]   (zh: a Chinese (PRC) user interface)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/update.h"
#include "diag/trace.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_image.h"
#include "ui/updatedlg.h"
#include "platform/headless/headless_toolkit.h"
#include "platform/sim/sim_hid_bus.h"
#include "protocol/command.h"
#include "res/resource.h"

namespace {

using namespace std::chrono_literals;

// The product code and the new version go into both the generated file's header and the simulated
// receiver's configuration, while the old version is only what the receiver starts with. The new
// version is also what the final check expects, so a change here has to suit all of these uses.
constexpr uint16_t kProductCode = 0x600A;
// The hex values are plain decimal versions times 100: 0xD2 is 210, shown as 2.10, and 0xD7 is
// 215, shown as 2.15. The messages and the file name below spell these versions out by hand and
// must be changed along with the constants.
constexpr uint32_t kOldVersion = 0x000000D2;  // 2.10
constexpr uint32_t kNewVersion = 0x000000D7;  // 2.15
// Zone address and size together fix the image length: 0x4000 + 0x2000 gives 0x6000 bytes, of
// which the last 0x2000 are compared with the receiver's flash.
constexpr uint32_t kZoneAddr = 0x4000;
constexpr uint32_t kRegionBytes = 0x2000;

std::mutex print_mutex;

// Both the scripted user's thread and the dialog's thread print, so the lock covers text, newline
// and flush together and keeps lines from mixing.
void Print(const std::string& text) {
  std::lock_guard<std::mutex> lock(print_mutex);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Line endings and other control characters made visible.
std::string Visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string U8(const std::u16string& text) { return Visible(Utf16ToUtf8(text)); }

// Trace pieces are gathered per thread up to a line ending, so a hex dump
// prints as one line.
class PrintTraceSink : public TraceSink {
 public:
  void Line(TraceSource source, int line, const std::string& text) override {
    // Being thread_local, these survive between calls, and pieces from two threads do not end up
    // in one line.
    thread_local std::string pending;
    thread_local std::string origin;
    // The origin is taken from the first piece, so a joined line is labelled with the place where
    // it began.
    if (pending.empty()) origin = std::string(TraceSourceName(source)) + ":" + std::to_string(line);
    pending += text;
    // Pieces "0A ", "1F " and "\n" from one thread come out as a single line: the first two hold
    // only hex digits and spaces and wait, and the third ends the line.
    if (!text.empty() && text.back() == '\n') {
      Print("  [trace " + origin + "] " + Visible(pending));
      pending.clear();
    } else if (text.find_first_not_of("0123456789ABCDEF ") != std::string::npos) {
      // Lines with no ending of their own ("-----------", "-ResetGamepad").
      Print("  [trace " + origin + "] " + Visible(pending));
      pending.clear();
    }
  }
  void Raw(const std::u16string& text) override { Print("  [trace raw] " + U8(text)); }
};

std::string ControlName(int id) {
  switch (id) {
    case IDC_PROGRESS: return "progress bar";
    case IDC_USB_UPDATE: return "update button";
    case IDC_STATIC: return "success label";
    case IDC_HINT: return "hint label";
    case IDC_NOTE: return "note line";
  }
  return "control " + std::to_string(id);
}

void PrintEvent(const HeadlessEvent& e) {
  using K = HeadlessEvent::Kind;
  const std::string name = ControlName(e.control_id);
  switch (e.kind) {
    case K::Created: Print("[window] created from dialog template 102"); break;
    case K::Text: Print("[window] " + name + " text: \"" + U8(e.text) + "\""); break;
    case K::Enable: Print("[window] " + name + (e.value ? " enabled" : " disabled")); break;
    case K::Show: Print("[window] " + name + (e.value ? " shown" : " hidden")); break;
    case K::Range:
      Print("[window] " + name + " range " + std::to_string(e.value) + " to " +
            std::to_string(e.value2));
      break;
    case K::Position: Print("[window] " + name + " at " + std::to_string(e.value) + "%"); break;
    case K::Title: Print("[window] title: \"" + U8(e.text) + "\""); break;
    case K::Icon: Print(std::string("[window] icon 152 set (") + (e.value ? "large)" : "small)")); break;
    case K::MessageBox:
      Print("[message box] caption \"" + U8(e.caption) + "\", text \"" + U8(e.text) + "\", " +
            (e.value != static_cast<int>(MessageBoxButtons::Ok) ? "OK/Cancel" : "OK") +
            " -> " + (e.value2 == kIdOk ? "OK" : "Cancel"));
      break;
    case K::FileDialog:
      Print("[file dialog] filter \"" + U8(e.text) + "\", initial directory \"" + U8(e.caption) +
            "\" -> " + (e.value2 == kIdOk ? U8(e.path) : std::string("cancelled")));
      break;
    case K::Click: Print("[user] clicks the " + name); break;
    case K::ClickIgnored: Print("[user] clicks the " + name + " (not clickable)"); break;
    case K::Ok: Print("[user] Enter: the dialog's OK"); break;
    case K::Cancel: Print("[user] Escape: the dialog's Cancel"); break;
    case K::Close: Print("[user] closes the window"); break;
    case K::DeviceChange: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(e.value));
      Print(std::string("[device change] ") + hex);
      break;
    }
    case K::Ended: Print("[window] dialog ended (" + std::to_string(e.value) + ")"); break;
  }
}

// The image starts at address 0, so an offset into it equals a flash address and the zone's bytes
// begin at offset kZoneAddr.
std::vector<uint8_t> MakeImage() { return PatternBytes(kZoneAddr + kRegionBytes, 0x12345678u); }

// Returns the path of the written file, or an empty path when writing fails, which main tests for.
// The clock count in the directory name keeps runs apart, and the file gets a directory to itself
// because main later deletes the whole parent directory.
std::filesystem::path WriteDat(const std::vector<uint8_t>& image) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vantrel-demo-" + std::to_string(std::chrono::steady_clock::now()
                                                         .time_since_epoch()
                                                         .count()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "receiver_v2.15.dat";
  FirmwareHeader header;
  header.version = kNewVersion;
  header.image_end = static_cast<uint32_t>(image.size());
  header.firmware_type = kProductCode;
  if (!WriteFirmwareFile(path, FirmwareFileBytes(header, image))) return {};
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const bool chinese = argc > 1 && std::strcmp(argv[1], "zh") == 0;
  const std::vector<uint8_t> image = MakeImage();
  const std::filesystem::path dat = WriteDat(image);
  if (dat.empty()) {
    std::fprintf(stderr, "vantrel-update-demo: cannot write the firmware file\n");
    return 1;
  }
  Print("Firmware file: " + dat.string() + " (version 2.15, zone bytes " +
        std::to_string(kRegionBytes) + ")");

  PrintTraceSink sink;
  ScopedTraceSink trace(&sink);

  SimHidBus bus;
  ReceiverConfig config;
  config.product_code = kProductCode;
  config.app_version = kOldVersion;
  config.next_version = kNewVersion;
  config.app_zone_addr = kZoneAddr;
  ReceiverModel& receiver = bus.AddReceiver(config);
  Print("Receiver plugged in: application mode, version 2.10");

  HeadlessToolkit toolkit;
  toolkit.SetUiLanguage(chinese ? kLangChinesePrc : kLangEnglishUs);
  toolkit.SetObserver(PrintEvent);
  toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) {
    return FileDialogResult{kIdOk, Utf8ToUtf16(dat.string())};
  });
  bool success_shown = false;
  const std::u16string success_text = u"\n " + toolkit.LoadString(
      StringId(chinese ? kLangChinesePrc : kLangEnglishUs, 4)) + u" \n";
  toolkit.SetMessageBoxAnswer([&](const MessageBoxCall& call) {
    if (call.text == success_text) success_shown = true;
    return kIdOk;
  });

  // The user, on a thread of its own; the dialog runs on this one.
  bool script_ok = false;
  uint32_t version_after = 0;
  std::atomic<CUpdateDlg*> shown{nullptr};
  std::thread user([&] {
    auto fail = [&](const char* what) {
      Print(std::string("[demo] FAILED: ") + what);
      // Ended as a signal would end it: during the write keys do nothing.
      HeadlessDialog* d = toolkit.Dialog();
      CUpdateDlg* dlg = shown.load();
      if (d != nullptr && dlg != nullptr) d->Post([dlg] { dlg->StopAndClose(); });
    };
    HeadlessDialog* dialog = nullptr;
    for (int i = 0; i < 500 && (dialog = toolkit.Dialog()) == nullptr; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (dialog == nullptr || !dialog->WaitUntilRunning(10s)) return fail("the dialog did not open");
    auto button_enabled = [](const HeadlessWindowState& s) {
      return s.Control(IDC_USB_UPDATE).enabled;
    };
    if (!dialog->WaitFor(button_enabled, 10s)) return fail("the button was never enabled");
    dialog->Click(IDC_USB_UPDATE);
    auto updated = [](const HeadlessWindowState& s) { return s.Control(IDC_STATIC).visible; };
    if (!dialog->WaitFor(updated, 60s)) return fail("the update did not succeed");
    if (!receiver.WaitForBus(ReceiverMode::Application, 10000)) {
      return fail("the receiver did not come back in application mode");
    }
    // The dialog follows the receiver back: the button comes back on.
    if (!dialog->WaitFor(button_enabled, 10s)) return fail("the button was not enabled again");
    script_ok = true;
    Print("[demo] done; closing the dialog");
    dialog->PressEscape();
  });

  theApp.InitInstance(
      toolkit, bus, {}, [&](CUpdateDlg& dlg) { version_after = dlg.Session().AppVersion(); },
      [&](CUpdateDlg& dlg) { shown = &dlg; });
  user.join();

  const std::vector<uint8_t> zone = receiver.Zone();
  const bool flash_ok = zone.size() >= kRegionBytes &&
                        std::equal(image.begin() + kZoneAddr, image.end(), zone.begin());
  std::error_code ignored;
  std::filesystem::remove_all(dat.parent_path(), ignored);

  char version[64];
  std::snprintf(version, sizeof version, "app_version after the update: 0x%x", version_after);
  Print(version);
  Print(std::string("receiver flash holds the image: ") + (flash_ok ? "yes" : "no"));
  const bool ok = script_ok && success_shown && flash_ok && version_after == kNewVersion;
  Print(ok ? "RESULT: update succeeded" : "RESULT: update FAILED");
  return ok ? 0 : 1;
}
