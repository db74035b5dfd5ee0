/*
 * Turns parsed arguments into one of the receiver commands: describing a firmware file, listing
 * receivers, or updating one. Both info and update begin by reading the file into a record that
 * holds either an error text or the size, header and absolute name. An update runs the dialog
 * class headless: a driver object gets the dialog's events, the update's outcome and a periodic
 * tick, and steps through phases until it closes the dialog. Its exit code is read once the modal
 * call has returned. The option parser uses getopt's global variables, so it must not run on two
 * threads at once.
 */
#include "app/cli.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/receivers.h"
#include "diag/trace.h"
#include "firmware/firmware_file.h"
#include "firmware/update_outcome.h"
#include "firmware/update_state.h"
#include "hid/hid.h"
#include "platform/console/console_toolkit.h"
#include "protocol/command.h"
#include "protocol/transactions.h"
#include "res/messages.h"
#include "res/resource.h"
#include "ui/updatedlg.h"

namespace {

using Clock = std::chrono::steady_clock;

// The digit count is a minimum width padded with zeros, never a limit: 0x2A prints as 0x002A with
// the default 4 and as 0x2A with 1. A 32-bit value needs at most 8 digits, which fits the buffer
// for the widths used here.
std::string Hex(uint32_t value, int digits = 4) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

// A version word as the user reads it: "2.15", "2.15 beta 3".
std::string VersionText(uint32_t word) {
  char buf[48];
  // The high 16 bits hold the beta number and the low 16 the version times 100. So 0x000300D7
  // splits into 3 and 215 and reads "2.15 beta 3". The two-digit remainder keeps 205 as 2.05
  // instead of 2.5.
  const uint32_t beta = word >> 16;
  if (beta != 0) {
    std::snprintf(buf, sizeof buf, "%u.%02u beta %u", (word & 0xFFFF) / 100, (word & 0xFFFF) % 100,
                  beta);
  } else {
    std::snprintf(buf, sizeof buf, "%u.%02u", (word & 0xFFFF) / 100, (word & 0xFFFF) % 100);
  }
  return buf;
}

// A name as it may be printed: bytes that are not UTF-8 and control
// characters shown as \xNN, so a message never garbles the terminal.
std::string ShownName(const std::string& name) {
  std::string shown;
  // The index moves inside the body: by a whole sequence when it is kept, by one byte when it is
  // escaped. After a bad lead byte the scan resumes at the very next byte, so C3 28 is shown as
  // \xC3 followed by a readable "(".
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    // The length of the sequence this byte would start; kept when it is one.
    const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    std::u16string decoded;
    // The bound check comes before the conversion, because substr would silently shorten a
    // sequence cut off by the end of the name. A stray continuation byte is given length 2 above
    // and is then rejected by the strict conversion.
    if (b >= 0x20 && b != 0x7F && i + len <= name.size() &&
        Utf8ToUtf16Strict(name.substr(i, len), &decoded)) {
      shown.append(name, i, len);
      i += len;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", b);
    shown += buf;
    ++i;
  }
  return shown;
}

// The firmware file as the command line sees it before it touches the
// receiver, read through the same opening as the update's.
struct FileFacts {
  std::string error;        // why the file cannot be used; empty when it can
  uint64_t size = 0;
  // False with an empty error means the file opened but ended before a full header. The header
  // below is then not loaded, so callers must test this flag before they use it.
  bool has_header = false;
  FirmwareHeader header;
  std::u16string absolute;  // the name the dialog is given
};

// Stops at the first problem and puts its text in the error field; a file too short for a header
// is not counted as one. The escaped form of the name is used for messages only, while the raw
// name is what gets converted and opened.
FileFacts ReadFacts(const std::string& name) {
  FileFacts facts;
  const std::string shown = ShownName(name);
  std::u16string wide;
  if (name.empty()) {
    facts.error = Tr("the file name is empty");
    return facts;
  }
  // The dialog takes names in UTF-16: a name that does not convert exactly
  // would open another file, or none.
  if (!Utf8ToUtf16Strict(name, &wide)) {
    facts.error = TrFormat("the file name %s is not valid UTF-8; rename the file", shown.c_str());
    return facts;
  }
  // With an error_code the call reports a failure here instead of throwing, for example when the
  // current directory cannot be determined. It does not need the file to exist; that shows at the
  // open below.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(name, ec);
  if (ec || absolute.empty()) {
    facts.error = TrFormat("cannot make %s an absolute name (%s)", shown.c_str(), ec.message().c_str());
    return facts;
  }
  // The name itself has passed the check, but a relative one now has the current directory in
  // front of it, and that part may not be valid UTF-8. Hence the second check, with a message of
  // its own about the folder.
  if (!Utf8ToUtf16Strict(absolute.string(), &facts.absolute)) {
    facts.error = TrFormat(
        "the full name of %s (%s) is not valid UTF-8; rename its folder or give the file's full "
        "name",
        shown.c_str(), ShownName(absolute.string()).c_str());
    return facts;
  }
  // Opens by the same UTF-16 name that is later handed to the dialog, so the file examined here
  // and the one the update asks for go by one name.
  FileOpenResult opened = OpenRegularFile(facts.absolute);
  switch (opened.error) {
    case FileOpenError::None: break;
    case FileOpenError::NotFound:
      facts.error = TrFormat("cannot read %s: no such file", shown.c_str());
      break;
    case FileOpenError::AccessDenied:
      facts.error = TrFormat("cannot read %s: permission denied", shown.c_str());
      break;
    case FileOpenError::NotRegular:
      facts.error = TrFormat("%s is %s, not a firmware file", shown.c_str(), opened.kind);
      break;
    case FileOpenError::BadName:
      facts.error = TrFormat("cannot read %s: the name is too long or malformed", shown.c_str());
      break;
    case FileOpenError::Other:
      facts.error = TrFormat("cannot read %s", shown.c_str());
      break;
  }
  // Each case above except None has set an error, so past this line the open succeeded and the
  // file object can be read.
  if (!facts.error.empty()) return facts;
  facts.size = opened.size;
  uint8_t bytes[kFirmwareHeaderSize];
  int64_t got = 0;
  // A read may return fewer bytes than asked for, so the loop collects until the header is full,
  // the file ends (0) or a read fails (negative). The request shrinks by what has already arrived,
  // which keeps the reads inside the buffer.
  while (got < static_cast<int64_t>(kFirmwareHeaderSize)) {
    const int64_t n = opened.file->Read(bytes + got, kFirmwareHeaderSize - static_cast<uint32_t>(got));
    if (n < 0) {
      facts.error = TrFormat("cannot read %s: read error", shown.c_str());
      return facts;
    }
    if (n == 0) break;
    got += n;
  }
  // A partly filled buffer is not decoded: its remaining bytes were never written.
  if (got == static_cast<int64_t>(kFirmwareHeaderSize)) {
    facts.has_header = true;
    facts.header = FirmwareHeader::Load(bytes);
  }
  return facts;
}

// The type in a file's header and the product code of a receiver share one numbering, so this test
// on the header tells whether a supported receiver could match the file.
bool SupportedProductCode(uint32_t code) {
  return code == kProductCode600A || code == kProductCode6011;
}

// Flushing each line keeps its place relative to the other stream when both end up on one terminal
// or in one file, since standard output is otherwise buffered.
void PrintTo(std::FILE* stream, const std::string& line) {
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

// Only prints the reason; the caller still has to return the exit code that goes with it.
void Fail(const CliEnvironment& env, const std::string& reason) {
  // A trace line with no ending must not swallow the reason's start.
  if (env.trace != nullptr) env.trace->EndLine();
  PrintTo(env.err, TrFormat("vantrel-update: %s", reason.c_str()));
}

}  // namespace

std::string UsageText() {
  return Tr(R"(Usage: vantrel-update [OPTION]... list
  or:  vantrel-update [OPTION]... info FILE
  or:  vantrel-update [OPTION]... update FILE
Update the firmware of the game-controller receiver.

Commands:
  list           list the receivers present: device node, port, mode, product
                 code and firmware version
  info FILE      show the header of a firmware file (.dat)
  update FILE    update the receiver with FILE

Options:
  -y, --yes             confirm the versions without asking
  -w, --wait=SECONDS    how long to wait for the receiver (default 30)
      --port=PORT       only the receiver on this port (as list shows it);
                        update needs it when more than one receiver is present
      --json            list, info: write one JSON document
      --trace           write the diagnostic trace to standard error
)") + SimOptionsHelp() + Tr(R"(  -h, --help            show this help
  -V, --version         show the program's version

Exit status:
  0  the command succeeded (for update: the receiver confirmed the new firmware)
  1  it failed; the reason is on standard error
  2  usage error
)");
}

namespace {

// Long options without a short form get codes past every character.
enum : int { kOptPort = 256, kOptJson, kOptTrace, kOptSim, kOptSimBoot, kOptSimProduct,
             kOptSimVersion, kOptSimNextVersion };

// With a null flag pointer getopt_long returns the last field, so a long option and its short form
// arrive as the same code. The all-zero entry ends the table, and the lookups below skip it by its
// null name.
const option kLongOptions[] = {
    {"yes", no_argument, nullptr, 'y'},
    {"wait", required_argument, nullptr, 'w'},
    {"port", required_argument, nullptr, kOptPort},
    {"json", no_argument, nullptr, kOptJson},
    {"trace", no_argument, nullptr, kOptTrace},
    {"sim", no_argument, nullptr, kOptSim},
    {"sim-boot", no_argument, nullptr, kOptSimBoot},
    {"sim-product", required_argument, nullptr, kOptSimProduct},
    {"sim-version", required_argument, nullptr, kOptSimVersion},
    {"sim-next-version", required_argument, nullptr, kOptSimNextVersion},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Whether the option with this code takes a value.
bool TakesValue(int code) {
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == code) return o.has_arg != no_argument;
  }
  return false;
}

// The name an option was given by, for messages: "--wait" or "-w".
std::string OptionName(int code) {
  // The long name wins even when the short form was typed, because both share a code: a bare -w is
  // reported as --wait. The single-letter form is left for codes that are not in the table.
  for (const option& o : kLongOptions) {
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  }
  return std::string("-") + static_cast<char>(code);
}

}  // namespace

// Options are consumed first, then the remaining words are read as command and file. Help and
// version return as soon as they are met, so nothing after them is checked, while a mistake before
// them is still reported.
std::optional<CliOptions> ParseCommandLine(const std::vector<std::string>& args,
                                           std::string* error) {
  // getopt_long wants a writable argv with the program's name first; it
  // moves the words (command and file) behind the options it has read.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back("vantrel-update");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of the storage vector, which therefore must not change
  // size from here on. The null added after them ends argv and is not counted in argc.
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  CliOptions o;
  // 0 starts a fresh scan, so the parser can be called again; the leading
  // ':' reports a missing value apart from an unknown option, and the
  // messages are our own.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv.data(), ":yw:hV", kLongOptions, nullptr);
    if (c == -1) break;
    // The sim options are parsed where the desktop program parses them too.
    auto sim_option = [&](const char* name) {
      // Rebuilds the option as a name word and, if there is one, a value word. ParseSimOption thus
      // gets the same input for --sim-product=X, for --sim-product X and for an abbreviated name.
      // Any answer but Taken ends the parse as a usage error.
      std::vector<std::string> pair = {name};
      if (optarg != nullptr) pair.emplace_back(optarg);
      size_t at = 0;
      return ParseSimOption(pair, at, &o, error) == OptionMatch::Taken;
    };
    switch (c) {
      case 'h':
        o.command = CliOptions::Command::Help;
        return o;
      case 'V':
        o.command = CliOptions::Command::Version;
        return o;
      case 'y': o.yes = true; break;
      case kOptTrace: o.trace = true; break;
      case kOptJson: o.json = true; break;
      case kOptPort:
        // An empty port means "no port chosen" in the rest of the program, so accepting --port=
        // would quietly drop the restriction the user asked for.
        if (*optarg == '\0') {
          *error = Tr("--port takes a port as list shows it");
          return std::nullopt;
        }
        o.port = optarg;
        break;
      case 'w':
        // 0 would give up before the receiver could be seen at all.
        if (!ParseOptionNumber(optarg, 24 * 3600, &o.wait_seconds) || o.wait_seconds == 0) {
          *error = Tr("--wait takes a number of seconds from 1 to 86400");
          return std::nullopt;
        }
        break;
      case kOptSim:
      case kOptSimBoot:
      case kOptSimProduct:
      case kOptSimVersion:
      case kOptSimNextVersion:
        if (!sim_option(OptionName(c).c_str())) return std::nullopt;
        break;
      // The value of optopt tells the cases apart. An unknown short option leaves its own
      // character, so -x gives "unknown option -x". A known option misused leaves its code: --wait
      // without a value gives "--wait needs a value", --yes=1 gives "--yes takes no value". For an
      // unknown or ambiguous long name it is 0, and the word just scanned is quoted from argv
      // instead.
      case ':':
      default:
        // A missing value, a value given to an option that takes none
        // ("--yes=1"; some getopt_long report that as a missing value too),
        // an unknown option or an ambiguous abbreviation.
        if (optopt != 0 && optopt < 256 && std::strchr("ywhV", optopt) == nullptr) {
          *error = TrFormat("unknown option -%c", optopt);
        } else if (optopt != 0) {
          *error = TakesValue(optopt) ? TrFormat("%s needs a value", OptionName(optopt).c_str())
                                      : TrFormat("%s takes no value", OptionName(optopt).c_str());
        } else {
          *error = TrFormat("unknown option %s", argv[optind - 1]);
        }
        return std::nullopt;
    }
  }
  // After the scan optind is the first word that is not an option; the end is moved back by one to
  // leave out the closing null pointer.
  const std::vector<std::string> words(argv.begin() + optind, argv.end() - 1);
  if (words.empty()) {
    *error = Tr("no command given");
    return std::nullopt;
  }
  const std::string& command = words[0];
  // Counts the command word itself, so 1 means no arguments and 2 means one file. An unknown
  // command also gets 2 here, but it is turned away before the count is compared.
  const size_t want = (command == "list") ? 1 : 2;
  if (command == "list") {
    o.command = CliOptions::Command::List;
  } else if (command == "info") {
    o.command = CliOptions::Command::Info;
  } else if (command == "update") {
    o.command = CliOptions::Command::Update;
  } else {
    *error = TrFormat("unknown command %s", command.c_str());
    return std::nullopt;
  }
  if (words.size() != want) {
    *error = want == 2 ? TrFormat("%s needs one FILE", command.c_str())
                       : TrFormat("%s takes no arguments", command.c_str());
    return std::nullopt;
  }
  if (want == 2) o.file = words[1];
  return o;
}

// --- info ---------------------------------------------------------------------------------

int RunInfo(const std::string& path, const CliEnvironment& env, bool json) {
  const FileFacts facts = ReadFacts(path);
  const std::string shown = ShownName(path);
  if (!facts.error.empty()) {
    Fail(env, facts.error);
    return kExitFailed;
  }
  if (!facts.has_header) {
    Fail(env, TrFormat("%s is too short for a firmware header (%s bytes, a header takes %u)",
                       shown.c_str(), std::to_string(facts.size).c_str(),
                       static_cast<unsigned>(kFirmwareHeaderSize)));
    return kExitFailed;
  }
  const FirmwareHeader& h = facts.header;
  // Relies on the header check above: for a shorter file this unsigned difference would wrap to a
  // huge number.
  const uint64_t image_bytes = facts.size - kFirmwareHeaderSize;
  const bool supported =
      SupportedProductCode(h.firmware_type);
  if (json) {
    nlohmann::ordered_json doc;
    // The raw name is stored, not the escaped one. ReadFacts has already turned away names that
    // are not valid UTF-8, on which dump would throw.
    doc["file"] = path;
    doc["size"] = facts.size;
    doc["version"] = h.version;
    doc["version_text"] = VersionText(h.version);
    doc["beta"] = h.version >> 16;
    doc["type"] = h.firmware_type;
    doc["supported_type"] = supported;
    doc["image_end"] = h.image_end;
    doc["image_bytes"] = image_bytes;
    // Judges the image bounds alone, not the type, so a reader has to look at supported_type as
    // well. With 1000 bytes after the header, an image_end of 1000 passes, while 1001 and 0 do
    // not.
    doc["updatable"] = h.image_end != 0 && h.image_end <= image_bytes;
    PrintTo(env.out, doc.dump(2));
    return kExitOk;
  }
  PrintTo(env.out, TrFormat("file:       %s", shown.c_str()));
  // The beta bits are masked off because the line adds them in its own form: 0x000300D7 prints as
  // "2.15 (beta 3)".
  const std::string version = VersionText(h.version & 0xFFFF);
  PrintTo(env.out, (h.version >> 16) != 0
                       ? TrFormat("version:    %s (beta %u)", version.c_str(), h.version >> 16)
                       : TrFormat("version:    %s (release)", version.c_str()));
  PrintTo(env.out,
          supported ? TrFormat("type:       %s", Hex(h.firmware_type).c_str())
                    : TrFormat("type:       %s (no supported receiver has this product code)",
                               Hex(h.firmware_type).c_str()));
  PrintTo(env.out, TrFormat("image_end:  %s (%u bytes from image byte 0)",
                            Hex(h.image_end, 1).c_str(), h.image_end));
  PrintTo(env.out, TrFormat("image:      %s bytes after the header",
                            std::to_string(image_bytes).c_str()));
  // Makes the same call as RunUpdate does before it looks for a receiver, so the note gives the
  // reason an update of this file would give.
  const ImageCheck check = CheckImageBounds(h, facts.size, std::nullopt);
  if (check != ImageCheck::Ok) {
    PrintTo(env.out, TrFormat("note:       %s; an update refuses it before the erase",
                              DescribeUpdateOutcome(OutcomeForImageCheck(check))));
  }
  return kExitOk;
}

// --- list -----------------------------------------------------------------------------------

int RunList(HidPlatform& all, const CliEnvironment& env, bool json, const std::string& port) {
  // Empty unless a port was given. It lives in this scope because the platform reference below may
  // point into it for the whole listing.
  std::optional<PortFilteredHidPlatform> on_port;
  if (!port.empty()) on_port.emplace(all, port, env.port_of);
  HidPlatform& platform = on_port ? static_cast<HidPlatform&>(*on_port) : all;
  const std::vector<ReceiverEntry> receivers = FindReceivers(platform, env.port_of);
  // Made an array explicitly: a default JSON value is null, and with no receivers the document
  // would then say null instead of [].
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const ReceiverEntry& r : receivers) {
    const ReceiverAnswer a = AskReceiver(platform, r);
    const bool answered = a.status == ReceiverAnswer::Status::Answered;
    const bool boot = r.boot_mode();
    if (json) {
      nlohmann::ordered_json item;
      item["node"] = r.node;
      item["port"] = r.port;
      item["mode"] = boot ? "boot" : "application";
      item["vendor_id"] = r.vendor_id;
      item["product_id"] = r.product_id;
      item["status"] = answered ? "answered"
                       : a.status == ReceiverAnswer::Status::CannotOpen ? "cannot_open"
                                                                        : "no_answer";
      // Fields that are not known are written as null instead of being left out, so each item has
      // the same keys. The explicit JSON conversion gives both arms of the conditional a common
      // type.
      item["product_code"] = answered ? nlohmann::ordered_json(a.product_code) : nullptr;
      // A receiver in boot mode can answer with its product code, but its version field is not
      // reported, neither here nor in the text lines below.
      const bool versioned = answered && !boot;
      item["firmware_version"] =
          versioned ? nlohmann::ordered_json(a.firmware_version) : nullptr;
      item["firmware_version_text"] =
          versioned ? nlohmann::ordered_json(VersionText(a.firmware_version)) : nullptr;
      listed.push_back(std::move(item));
      continue;
    }
    std::string line = r.node;
    if (!r.port.empty()) line += TrFormat("  port %s", r.port.c_str());
    const std::string mode = boot ? Tr("boot mode") : Tr("application mode");
    if (a.status == ReceiverAnswer::Status::CannotOpen) {
      PrintTo(env.out, line + Tr("  (cannot be opened)"));
    } else if (!answered) {
      PrintTo(env.out, line + "  " + mode + Tr("  (does not answer)"));
    } else if (!boot) {
      PrintTo(env.out, line + "  " + mode +
                           TrFormat("  product %s  firmware %s", Hex(a.product_code).c_str(),
                                    VersionText(a.firmware_version).c_str()));
    } else {
      PrintTo(env.out, line + "  " + mode + TrFormat("  product %s", Hex(a.product_code).c_str()));
    }
  }
  if (receivers.empty()) {
    // The diagnosis is asked for only when the search found nothing, and the function may be
    // absent. An empty list still ends in kExitOk.
    const std::string diagnosis = env.access_diagnosis ? env.access_diagnosis() : std::string();
    // With --json standard output carries the document alone.
    if (!json || !diagnosis.empty()) {
      PrintTo(json ? env.err : env.out, diagnosis.empty() ? Tr("no receiver found") : diagnosis);
    }
  }
  // The inner pair starts with a string, so the library builds an object with one key, not an
  // array. It is written even when the list is empty.
  if (json) PrintTo(env.out, nlohmann::ordered_json{{"receivers", listed}}.dump(2));
  return kExitOk;
}

// --- update ---------------------------------------------------------------------------------

namespace {

// Acts as the user of the dialog, on its user-interface thread.
class UpdateDriver {
 public:
  UpdateDriver(const CliOptions& options, const CliEnvironment& env, ConsoleToolkit& toolkit,
               const FirmwareHeader& file)
      : options_(options), env_(env), toolkit_(toolkit), file_(file) {
    // Starts the time limit for the search. The switch to the boot loader and the return after
    // success each set a new one.
    deadline_ = Clock::now() + std::chrono::seconds(options.wait_seconds);
  }

  int ExitCode() const { return exit_code_; }

  void OnEvent(const HeadlessEvent& e) {
    // Until this pointer is set, other events and ticks are ignored, so Created has to arrive
    // before the driver can act.
    if (e.kind == HeadlessEvent::Kind::Created) window_ = toolkit_.Dialog();
    if (phase_ == Phase::Done || window_ == nullptr) return;
    // The button becoming enabled is the sign that a receiver in application mode has been
    // recognised. A file request moves the driver to Updating even straight from Searching, with
    // no click beforehand. While Returning it changes nothing, so that phase and its deadline stay
    // in force.
    if (e.kind == HeadlessEvent::Kind::Enable && e.control_id == IDC_USB_UPDATE && e.value == 1) {
      ButtonEnabled();
    } else if (e.kind == HeadlessEvent::Kind::FileDialog && phase_ != Phase::Returning) {
      phase_ = Phase::Updating;
    }
  }

  // Success does not end the run: it opens the Returning phase with a new deadline, 15 seconds by
  // default, and the version check in ButtonEnabled follows if the receiver comes back. Each
  // failure ends the run at once.
  void OnUpdateFinished(UpdateOutcome outcome) {
    if (phase_ == Phase::Done) return;
    if (phase_ == Phase::Returning) {
      // Only a receiver back in its boot loader starts another worker.
      Finish(kExitFailed, Tr("the receiver restarted in its boot loader, not in the new firmware"));
      return;
    }
    if (outcome == UpdateOutcome::Succeeded) {
      phase_ = Phase::Returning;
      deadline_ = Clock::now() + std::chrono::milliseconds(env_.return_wait_ms);
      // One update per run: a receiver that comes back in its boot loader
      // gets no file.
      toolkit_.SetChosenFile(u"");
      return;
    }
    std::string reason = DescribeUpdateOutcome(outcome);
    if (OutcomeAfterErase(outcome)) {
      reason = TrFormat("%s; the receiver stays in its boot loader, run the update again",
                        reason.c_str());
    }
    Finish(kExitFailed, reason);
  }

  void Tick() {
    // Finish must run only once and needs the window, hence the first two tests. The deadline is
    // compared with a steady clock, so changing the system time neither shortens nor stretches a
    // wait.
    if (phase_ == Phase::Done || window_ == nullptr || Clock::now() < deadline_) return;
    switch (phase_) {
      case Phase::Searching: Finish(kExitFailed, NotFoundReason()); break;
      case Phase::SwitchingToBoot:
        Finish(kExitFailed, Tr("the receiver did not come back in its boot loader"));
        break;
      case Phase::Returning:
        toolkit_.PrintLine(Tr("The receiver has not come back in application mode yet."));
        Finish(kExitOk, "");
        break;
      // A write in progress has no time limit here; the driver leaves this phase through
      // OnUpdateFinished, even though the earlier deadline may have passed long ago.
      case Phase::Updating:
      case Phase::Done: break;
    }
  }

 private:
  // The phases run in this order, except that SwitchingToBoot is skipped when a file is requested
  // directly, and any phase before the last can jump to Done. Once in Done the driver ignores
  // events, outcomes and ticks.
  enum class Phase { Searching, SwitchingToBoot, Updating, Returning, Done };

  // The same event has two meanings: the first time it is the receiver to update, and after a
  // successful write it is that receiver coming back. The phase tells which; in any other phase
  // the event is dropped.
  void ButtonEnabled() {
    const uint16_t code = ProductCodeForKind(GetDeviceKind());
    if (phase_ == Phase::Returning) {
      toolkit_.PrintLine(TrFormat("Receiver back in application mode: product %s, firmware %s",
                                  Hex(code).c_str(), VersionText(app_version).c_str()));
      // The confirmation promised the file's version: a receiver that runs
      // another one did not take the image.
      const uint32_t expected = file_.version & 0x7FFFFFFF;
      // The file's top bit is masked off before the comparison, so a file word of 0x800000D7
      // matches a receiver reporting 0xD7, shown as 2.15. The other bits must agree, the rest of
      // the beta number included.
      if (app_version != expected) {
        Finish(kExitFailed,
               TrFormat("the receiver came back with firmware %s, not the file's %s",
                        VersionText(app_version).c_str(), VersionText(expected).c_str()));
        return;
      }
      Finish(kExitOk, "");
      return;
    }
    // Also keeps a repeated enable event from clicking the button a second time once the switch
    // has been requested.
    if (phase_ != Phase::Searching) return;
    toolkit_.PrintLine(TrFormat("Receiver in application mode: product %s, firmware %s",
                                Hex(code).c_str(), VersionText(app_version).c_str()));
    // Leaving the receiver in its boot loader for a file it would refuse
    // helps nobody: check the type before the switch.
    if (file_.firmware_type != code) {
      Finish(kExitFailed, TrFormat("the firmware file is for product %s, the receiver is product %s",
                                   Hex(file_.firmware_type).c_str(), Hex(code).c_str()));
      return;
    }
    toolkit_.PrintLine(Tr("Switching the receiver to its boot loader..."));
    // Phase and deadline are set before the click, so that any event the click raises is judged in
    // the new phase and the wait counts from the request.
    phase_ = Phase::SwitchingToBoot;
    deadline_ = Clock::now() + std::chrono::seconds(options_.wait_seconds);
    window_->Click(IDC_USB_UPDATE);
  }

  // Tries the most specific explanation first. A matching vendor id means a receiver was seen but
  // could not be used; next comes an access problem, then an absent receiver on the chosen port,
  // and last the general message.
  std::string NotFoundReason() const {
    if (dev_info.vid == kReceiverVendorId) {
      return Tr("the receiver does not answer, or is not a supported model");
    }
    const std::string diagnosis = env_.access_diagnosis ? env_.access_diagnosis() : "";
    if (!diagnosis.empty()) return diagnosis;
    if (!options_.port.empty()) {
      return TrFormat("no receiver found on port %s (waited %u s)", options_.port.c_str(),
                      options_.wait_seconds);
    }
    return TrFormat("no receiver found (waited %u s)", options_.wait_seconds);
  }

  // Each ending goes through here. Done is set first, so whatever the dialog raises while it
  // closes no longer reaches the logic above. An empty reason prints nothing, and the code is kept
  // for ExitCode.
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

  // These three are references, so the options, environment and toolkit must outlive the driver.
  // The header is a copy and does not change during the run.
  const CliOptions& options_;
  const CliEnvironment& env_;
  ConsoleToolkit& toolkit_;
  const FirmwareHeader file_;
  HeadlessDialog* window_ = nullptr;
  Phase phase_ = Phase::Searching;
  Clock::time_point deadline_;
  // Starts as a failure, so a dialog that closes without Finish having run is not reported as a
  // success.
  int exit_code_ = kExitFailed;
};

}  // namespace

// Works in three stages: check the file, settle on one receiver, then run the dialog with an
// UpdateDriver acting on its events. Failures of the first two stages return before the dialog
// exists.
int RunUpdate(const CliOptions& options, HidPlatform& platform, const CliEnvironment& env) {
  // Everything that needs no receiver is checked before it is touched, with
  // the rules the update applies again later: nothing here may leave a
  // receiver in its boot loader for a run that was bound to stop.
  if (!options.yes && env.in == nullptr) {
    Fail(env, Tr("no terminal to confirm the versions on; give --yes to confirm without asking"));
    return kExitUsage;
  }
  const FileFacts facts = ReadFacts(options.file);
  if (!facts.error.empty()) {
    Fail(env, facts.error);
    return kExitFailed;
  }
  if (!facts.has_header) {
    Fail(env, TrFormat("%s is too short for a firmware header", ShownName(options.file).c_str()));
    return kExitFailed;
  }
  if (!SupportedProductCode(facts.header.firmware_type)) {
    Fail(env, TrFormat("the firmware file is for product %s, which no supported receiver has",
                       Hex(facts.header.firmware_type).c_str()));
    return kExitFailed;
  }
  const ImageCheck check = CheckImageBounds(facts.header, facts.size, std::nullopt);
  if (check != ImageCheck::Ok) {
    Fail(env, DescribeUpdateOutcome(OutcomeForImageCheck(check)));
    return kExitFailed;
  }
  PrintTo(env.out, TrFormat("Firmware file %s: version %s, for product %s",
                            ShownName(options.file).c_str(),
                            VersionText(facts.header.version).c_str(),
                            Hex(facts.header.firmware_type).c_str()));

  // With a port chosen the search sees that port's interfaces alone, in
  // both of the receiver's modes. Without one, taking the first of several
  // receivers could update the wrong one: refuse and name them.
  std::optional<PortFilteredHidPlatform> on_port;
  // Only a count above one is refused. With no receiver present the run goes on, because one
  // plugged in before the search deadline can still be found.
  if (!options.port.empty()) {
    on_port.emplace(platform, options.port, env.port_of);
  } else if (const std::vector<ReceiverEntry> present = FindReceivers(platform, env.port_of);
             present.size() > 1) {
    Fail(env, TrFormat("%s receivers are present; choose one with --port PORT:",
                       std::to_string(present.size()).c_str()));
    for (const ReceiverEntry& r : present) {
      PrintTo(env.err, "  " + r.node + TrFormat("  port %s", r.port.empty() ? Tr("(unknown)")
                                                                  : r.port.c_str()));
    }
    return kExitFailed;
  }
  HidPlatform& target = on_port ? static_cast<HidPlatform&>(*on_port) : platform;

  ConsoleToolkit toolkit(env.out, env.in, env.interactive, env.ui_language);
  // The file has to be in place before the dialog runs, since a receiver found in its boot loader
  // can lead to a file request without any step by the driver.
  toolkit.SetChosenFile(facts.absolute);
  toolkit.SetAssumeYes(options.yes);

  // Comes before the dialog is built, so that it does not begin with state left by an earlier run
  // in the same process.
  ResetUpdateState();
  CUpdateDlg dlg(target, toolkit);
  if (env.erase_wait_limit_ms != 0) dlg.m_EraseWaitLimitMs = env.erase_wait_limit_ms;
  UpdateDriver driver(options, env, toolkit, facts.header);
  toolkit.SetEventHook([&driver](const HeadlessEvent& e) { driver.OnEvent(e); });
  dlg.m_UpdateFinishedHook = [&driver](UpdateOutcome o) { driver.OnUpdateFinished(o); };

  // Time limits are checked on the user-interface thread, a few times a second.
  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stop = false;
  std::thread ticker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Each 100 ms timeout returns false and leads to one more tick, while a stop request returns
    // true and ends the loop at once. The tick is posted to the window instead of called here,
    // because the driver's fields have no lock. Before the dialog exists there is nothing to post
    // to.
    while (!stop_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; })) {
      if (HeadlessDialog* w = toolkit.Dialog()) w->Post([&driver] { driver.Tick(); });
    }
  });
  // Blocks until the dialog closes; the driver's callbacks and ticks happen during this call.
  const int ran = dlg.DoModal();
  {
    // The flag is changed under the mutex so that the ticker cannot test it, miss the change and
    // then sleep through the notification.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  stop_cv.notify_all();
  // The thread uses the toolkit and locals of this function, so it has to end before they do;
  // destroying a thread that was not joined would also terminate the program.
  ticker.join();
  // The toolkit was declared before the driver and so outlives it; clearing the hook drops the
  // reference to the driver while that still exists.
  toolkit.SetEventHook(nullptr);
  // Tested only after the ticker has been joined, so this early return also leaves no thread
  // running. The driver has printed no reason in this case, so one is given here.
  if (ran < 0) {
    Fail(env, Tr("the dialog cannot be created"));
    return kExitFailed;
  }
  return driver.ExitCode();
}
