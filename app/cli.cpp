#include "app/cli.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "diag/trace.h"
#include "firmware/firmware_file.h"
#include "firmware/update_outcome.h"
#include "firmware/update_state.h"
#include "hid/hid.h"
#include "platform/console/console_toolkit.h"
#include "protocol/command.h"
#include "protocol/transactions.h"
#include "res/resource.h"
#include "ui/updatedlg.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(uint32_t value, int digits = 4) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

// A version word as the user reads it: "2.15", "2.15 beta 3".
std::string VersionText(uint32_t word) {
  char buf[48];
  const uint32_t beta = word >> 16;
  if (beta != 0) {
    std::snprintf(buf, sizeof buf, "%u.%02u beta %u", (word & 0xFFFF) / 100, (word & 0xFFFF) % 100,
                  beta);
  } else {
    std::snprintf(buf, sizeof buf, "%u.%02u", (word & 0xFFFF) / 100, (word & 0xFFFF) % 100);
  }
  return buf;
}

struct FileFacts {
  bool readable = false;
  uint64_t size = 0;
  bool has_header = false;
  FirmwareHeader header;
};

FileFacts ReadFacts(const std::string& path) {
  FileFacts facts;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return facts;
  std::ifstream in(path, std::ios::binary);
  if (!in) return facts;
  facts.readable = true;
  facts.size = std::filesystem::file_size(path, ec);
  uint8_t bytes[kFirmwareHeaderSize];
  in.read(reinterpret_cast<char*>(bytes), kFirmwareHeaderSize);
  if (in.gcount() == static_cast<std::streamsize>(kFirmwareHeaderSize)) {
    facts.has_header = true;
    facts.header = FirmwareHeader::Load(bytes);
  }
  return facts;
}

void PrintTo(std::FILE* stream, const std::string& line) {
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

void Fail(const CliEnvironment& env, const std::string& reason) {
  PrintTo(env.err, "vantrel-update: " + reason);
}

}  // namespace

std::string UsageText() {
  return R"(Usage: vantrel-update [options] COMMAND

Updates the firmware of the game-controller receiver.

Commands:
  list           list the receivers present, with mode, product code and version
  info FILE      show the header of a firmware file (.dat)
  update FILE    update the receiver with FILE

Options:
  -y, --yes          confirm the versions without asking
  -w, --wait SECONDS how long to wait for the receiver (default 30)
      --trace        write the diagnostic trace to standard error
)" + SimOptionsHelp() + R"(  -h, --help         show this help
  -V, --version      show the program's version

Exit status: 0 when the command succeeded (for update: after the receiver
confirmed the new firmware), 1 when it failed, 2 on a usage error.
)";
}

std::optional<CliOptions> ParseCommandLine(const std::vector<std::string>& args,
                                           std::string* error) {
  CliOptions o;
  std::vector<std::string> words;
  auto value = [&](size_t& i, const std::string& name) -> const std::string* {
    if (i + 1 >= args.size()) {
      *error = name + " needs a value";
      return nullptr;
    }
    return &args[++i];
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      o.command = CliOptions::Command::Help;
      return o;
    } else if (a == "-V" || a == "--version") {
      o.command = CliOptions::Command::Version;
      return o;
    } else if (a == "-y" || a == "--yes") {
      o.yes = true;
    } else if (a == "--trace") {
      o.trace = true;
    } else if (a == "-w" || a == "--wait") {
      const std::string* v = value(i, a);
      if (v == nullptr) return std::nullopt;
      if (!ParseOptionNumber(*v, 24 * 3600, &o.wait_seconds)) {
        *error = "--wait takes a number of seconds";
        return std::nullopt;
      }
    } else if (const OptionMatch m = ParseSimOption(args, i, &o, error);
               m != OptionMatch::NotMine) {
      if (m == OptionMatch::Error) return std::nullopt;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      *error = "unknown option " + a;
      return std::nullopt;
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) {
    *error = "no command given";
    return std::nullopt;
  }
  const std::string& command = words[0];
  const size_t want = (command == "list") ? 1 : 2;
  if (command == "list") {
    o.command = CliOptions::Command::List;
  } else if (command == "info") {
    o.command = CliOptions::Command::Info;
  } else if (command == "update") {
    o.command = CliOptions::Command::Update;
  } else {
    *error = "unknown command " + command;
    return std::nullopt;
  }
  if (words.size() != want) {
    *error = want == 2 ? command + " needs one FILE" : command + " takes no arguments";
    return std::nullopt;
  }
  if (want == 2) o.file = words[1];
  return o;
}

// --- info ---------------------------------------------------------------------------------

int RunInfo(const std::string& path, const CliEnvironment& env) {
  const FileFacts facts = ReadFacts(path);
  if (!facts.readable) {
    Fail(env, "cannot read " + path);
    return kExitFailed;
  }
  if (!facts.has_header) {
    Fail(env, path + " is too short for a firmware header (" + std::to_string(facts.size) +
                  " bytes, a header takes " + std::to_string(kFirmwareHeaderSize) + ")");
    return kExitFailed;
  }
  const FirmwareHeader& h = facts.header;
  const uint64_t image_bytes = facts.size - kFirmwareHeaderSize;
  PrintTo(env.out, "file:       " + path);
  PrintTo(env.out, "version:    " + VersionText(h.version & 0xFFFF) +
                       ((h.version >> 16) != 0 ? " (beta " + std::to_string(h.version >> 16) + ")"
                                               : " (release)"));
  PrintTo(env.out, "type:       " + Hex(h.firmware_type) +
                       (h.firmware_type == kProductCode600A || h.firmware_type == kProductCode6011
                            ? ""
                            : " (no supported receiver has this product code)"));
  PrintTo(env.out, "image_end:  " + Hex(h.image_end, 1) + " (" + std::to_string(h.image_end) +
                       " bytes from image byte 0)");
  PrintTo(env.out, "image:      " + std::to_string(image_bytes) + " bytes after the header");
  if (h.image_end == 0) {
    PrintTo(env.out, "note:       image_end is 0; an update with this file stops before the erase");
  } else if (h.image_end > image_bytes) {
    PrintTo(env.out,
            "note:       the image ends past the end of the file; an update refuses it");
  }
  return kExitOk;
}

// --- list -----------------------------------------------------------------------------------

int RunList(HidPlatform& platform, const CliEnvironment& env) {
  // Every receiver interface, in enumeration order (the dialog takes the first).
  std::vector<std::u16string> paths;
  if (InterfaceSet set = platform.OpenInterfaceSet()) {
    for (uint32_t index = 0; platform.EnumInterface(set, index); ++index) {
      uint32_t size = 0;
      platform.GetInterfaceDetail(set, index, nullptr, 0, &size);
      if (size < kDetailPathOffset + 2) continue;
      std::vector<uint8_t> detail(size, 0);
      const uint32_t fixed = platform.DetailFixedSize();
      std::memcpy(detail.data(), &fixed, sizeof fixed);
      if (!platform.GetInterfaceDetail(set, index, detail.data(), size, nullptr)) continue;
      std::u16string path;
      for (uint32_t at = kDetailPathOffset; at + 1 < size; at += 2) {
        char16_t c;
        std::memcpy(&c, &detail[at], sizeof c);
        if (c == 0) break;
        path += c;
      }
      const HidHandle h = platform.Open(path, kHidAccessRead | kHidAccessWrite,
                                        kHidShareRead | kHidShareWrite, kHidOpenOverlapped);
      if (h == kInvalidHidHandle) continue;
      HidAttributes a;
      const bool ok = platform.GetAttributes(h, &a);
      platform.Close(h);
      if (ok && a.vendor_id == kReceiverVendorId &&
          (a.product_id == kAppModeProductId || a.product_id == kBootModeProductId)) {
        paths.push_back(path);
      }
    }
    platform.CloseInterfaceSet(set);
  }

  for (const auto& path : paths) {
    CHid hid(platform);
    hid.m_DevicePath = path;
    std::string line = Utf16ToUtf8(path);
    if (!hid.OpenChannels()) {
      PrintTo(env.out, line + "  (cannot be opened)");
      continue;
    }
    uint8_t answer[8] = {};
    // The mode is told by which query the receiver answers.
    if (AppGetPID(hid, answer, 8)) {
      PrintTo(env.out, line + "  application mode  product " + Hex(LoadLe16(answer)) +
                           "  firmware " + VersionText(LoadLe32(answer + 4) & 0x7FFFFFFF));
    } else if (BootGetPID(hid, answer, 2)) {
      PrintTo(env.out, line + "  boot mode  product " + Hex(LoadLe16(answer)));
    } else {
      PrintTo(env.out, line + "  (does not answer)");
    }
  }
  if (paths.empty()) {
    const std::string diagnosis = env.access_diagnosis ? env.access_diagnosis() : std::string();
    PrintTo(env.out, diagnosis.empty() ? "no receiver found" : diagnosis);
  }
  return kExitOk;
}

// --- update ---------------------------------------------------------------------------------

namespace {

// Acts as the user of the dialog, on its user-interface thread.
class UpdateDriver {
 public:
  UpdateDriver(const CliOptions& options, const CliEnvironment& env, ConsoleToolkit& toolkit,
               uint16_t file_type)
      : options_(options), env_(env), toolkit_(toolkit), file_type_(file_type) {
    deadline_ = Clock::now() + std::chrono::seconds(options.wait_seconds);
  }

  int ExitCode() const { return exit_code_; }

  void OnEvent(const HeadlessEvent& e) {
    if (e.kind == HeadlessEvent::Kind::Created) window_ = toolkit_.Dialog();
    if (phase_ == Phase::Done || window_ == nullptr) return;
    if (e.kind == HeadlessEvent::Kind::Enable && e.control_id == IDC_USB_UPDATE && e.value == 1) {
      ButtonEnabled();
    } else if (e.kind == HeadlessEvent::Kind::FileDialog) {
      phase_ = Phase::Updating;
    }
  }

  void OnUpdateFinished(UpdateOutcome outcome) {
    if (phase_ == Phase::Done) return;
    if (outcome == UpdateOutcome::Succeeded) {
      phase_ = Phase::Returning;
      deadline_ = Clock::now() + std::chrono::milliseconds(env_.return_wait_ms);
      return;
    }
    std::string reason = DescribeUpdateOutcome(outcome);
    if (OutcomeAfterErase(outcome)) {
      reason += "; the receiver stays in its boot loader, run the update again";
    }
    Finish(kExitFailed, reason);
  }

  void Tick() {
    if (phase_ == Phase::Done || window_ == nullptr || Clock::now() < deadline_) return;
    switch (phase_) {
      case Phase::Searching: Finish(kExitFailed, NotFoundReason()); break;
      case Phase::SwitchingToBoot:
        Finish(kExitFailed, "the receiver did not come back in its boot loader");
        break;
      case Phase::Returning:
        toolkit_.PrintLine("The receiver has not come back in application mode yet.");
        Finish(kExitOk, "");
        break;
      case Phase::Updating:
      case Phase::Done: break;
    }
  }

 private:
  enum class Phase { Searching, SwitchingToBoot, Updating, Returning, Done };

  void ButtonEnabled() {
    const uint16_t code = ProductCodeForKind(GetDeviceKind());
    if (phase_ == Phase::Returning) {
      toolkit_.PrintLine("Receiver back in application mode: product " + Hex(code) +
                         ", firmware " + VersionText(app_version));
      Finish(kExitOk, "");
      return;
    }
    if (phase_ != Phase::Searching) return;
    toolkit_.PrintLine("Receiver in application mode: product " + Hex(code) + ", firmware " +
                       VersionText(app_version));
    // Leaving the receiver in its boot loader for a file it would refuse
    // helps nobody: check the type before the switch.
    if (file_type_ != code) {
      Finish(kExitFailed, "the firmware file is for product " + Hex(file_type_) +
                              ", the receiver is product " + Hex(code));
      return;
    }
    toolkit_.PrintLine("Switching the receiver to its boot loader...");
    phase_ = Phase::SwitchingToBoot;
    deadline_ = Clock::now() + std::chrono::seconds(options_.wait_seconds);
    window_->Click(IDC_USB_UPDATE);
  }

  std::string NotFoundReason() const {
    if (dev_info.vid == kReceiverVendorId) {
      return "the receiver does not answer, or is not a supported model";
    }
    const std::string diagnosis = env_.access_diagnosis ? env_.access_diagnosis() : "";
    if (!diagnosis.empty()) return diagnosis;
    return "no receiver found (waited " + std::to_string(options_.wait_seconds) + " s)";
  }

  void Finish(int code, const std::string& reason) {
    phase_ = Phase::Done;
    exit_code_ = code;
    // The dialog may probe a receiver that came back meanwhile and start
    // another update before it ends: that one gets no file.
    toolkit_.SetChosenFile(u"");
    if (!reason.empty()) {
      toolkit_.EndProgressLine();
      Fail(env_, reason);
    }
    window_->PressEscape();
  }

  const CliOptions& options_;
  const CliEnvironment& env_;
  ConsoleToolkit& toolkit_;
  const uint16_t file_type_;
  HeadlessDialog* window_ = nullptr;
  Phase phase_ = Phase::Searching;
  Clock::time_point deadline_;
  int exit_code_ = kExitFailed;
};

}  // namespace

int RunUpdate(const CliOptions& options, HidPlatform& platform, const CliEnvironment& env) {
  // The file is checked before the receiver is touched.
  const FileFacts facts = ReadFacts(options.file);
  if (!facts.readable) {
    Fail(env, "cannot read " + options.file);
    return kExitFailed;
  }
  if (!facts.has_header) {
    Fail(env, options.file + " is too short for a firmware header");
    return kExitFailed;
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(options.file, ec);
  PrintTo(env.out, "Firmware file " + options.file + ": version " +
                       VersionText(facts.header.version) + ", for product " +
                       Hex(facts.header.firmware_type));

  ConsoleToolkit toolkit(env.out, env.in, env.interactive, env.ui_language);
  toolkit.SetChosenFile(Utf8ToUtf16(absolute.string()));
  toolkit.SetAssumeYes(options.yes);

  ResetUpdateState();
  CUpdateDlg dlg(platform, toolkit);
  if (env.erase_wait_limit_ms != 0) dlg.m_EraseWaitLimitMs = env.erase_wait_limit_ms;
  UpdateDriver driver(options, env, toolkit, static_cast<uint16_t>(facts.header.firmware_type));
  toolkit.SetEventHook([&driver](const HeadlessEvent& e) { driver.OnEvent(e); });
  dlg.m_UpdateFinishedHook = [&driver](UpdateOutcome o) { driver.OnUpdateFinished(o); };

  // Time limits are checked on the user-interface thread, a few times a second.
  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stop = false;
  std::thread ticker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; })) {
      if (HeadlessDialog* w = toolkit.Dialog()) w->Post([&driver] { driver.Tick(); });
    }
  });
  const int ran = dlg.DoModal();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  stop_cv.notify_all();
  ticker.join();
  toolkit.SetEventHook(nullptr);
  if (ran < 0) {
    Fail(env, "the dialog cannot be created");
    return kExitFailed;
  }
  return driver.ExitCode();
}
