// The commands that only look: info (a firmware file's header) and list
// (the receivers present).
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/cli_common.h"
#include "app/receivers.h"
#include "diag/trace.h"
#include "firmware/update_outcome.h"
#include "platform/replay/recording.h"
#include "platform/update_lock.h"
#include "res/messages.h"
#include "wire/receiver_wire.h"

// --- info ---------------------------------------------------------------------------------

int RunInfo(const std::string& path, const CliEnvironment& env, bool json) {
  // The file is read, parsed and hashed in this one call; everything below reports from `facts`,
  // which is usable only when its error is empty.
  const FileFacts facts = ReadFacts(path);
  const std::string shown = ShownName(path);
  if (!facts.error.empty()) {
    Fail(env, facts.error);
    return kExitFailed;
  }
  const FirmwareImage& image = facts.image;
  // Header() is called only past this test, so a file shorter than the header never has its fields
  // shown. Sizes go through std::to_string and %s, which keeps the translated formats free of
  // integer length modifiers.
  if (!image.HasHeader()) {
    Fail(env, TrFormat("%s is too short for a firmware header (%s bytes, a header takes %u)",
                       shown.c_str(), std::to_string(image.FileSize()).c_str(),
                       static_cast<unsigned>(kFirmwareHeaderSize)));
    return kExitFailed;
  }
  const FirmwareHeader& h = image.Header();
  const uint64_t image_bytes = image.ImageBytesInFile();
  // This flag only words the type line and fills "supported_type". The exit status comes from the
  // verdict on the image, in both output forms.
  const bool supported = SupportedProductCode(h.firmware_type);
  if (json) {
    nlohmann::ordered_json doc;
    // The name in the locale's character set, as the user typed it.
    const JsonName name = NameForJson(path);
    doc["file"] = name.text;
    // Tells a JSON reader that "file" holds replacement characters and so is not the exact name of
    // the file.
    doc["file_name_replaced"] = name.replaced;
    doc["size"] = image.FileSize();
    doc["version"] = h.version;
    doc["version_text"] = VersionText(h.version);
    doc["beta"] = FirmwareVersion(h.version).Beta();
    doc["type"] = h.firmware_type;
    doc["supported_type"] = supported;
    doc["image_end"] = h.image_end;
    doc["image_bytes"] = image_bytes;
    doc["sha256"] = facts.sha256;
    // The same rules as the update's, before it touches a receiver.
    doc["updatable"] = image.Verdict() == FileVerdict::Ok;
    PrintTo(env.out, JsonText(doc, 2));
    // A file an update would refuse is no success, in JSON as in text.
    return doc["updatable"].get<bool>() ? kExitOk : kExitFailed;
  }
  PrintTo(env.out, TrFormat("file:       %s", shown.c_str()));
  // "2.15 beta 3", as everywhere else.
  const std::string version = VersionText(h.version);
  // VersionText already carries the beta number, so only a version whose Beta() is 0 needs a word
  // added.
  PrintTo(env.out, FirmwareVersion(h.version).Beta() != 0
                       ? TrFormat("version:    %s", version.c_str())
                       : TrFormat("version:    %s (release)", version.c_str()));
  PrintTo(env.out,
          supported ? TrFormat("type:       %s", Hex(h.firmware_type).c_str())
                    : TrFormat("type:       %s (no supported receiver has this product code)",
                               Hex(h.firmware_type).c_str()));
  // One value in two notations, without zero padding: 128000 shows as 0x1F400 (128000 bytes from
  // image byte 0).
  PrintTo(env.out, TrFormat("image_end:  %s (%u bytes from image byte 0)",
                            Hex(h.image_end, 1).c_str(), h.image_end));
  PrintTo(env.out, TrFormat("image:      %s bytes after the header",
                            std::to_string(image_bytes).c_str()));
  PrintTo(env.out, TrFormat("sha256:     %s", facts.sha256.c_str()));
  // The check comes after the listing, so a refused file still shows all its fields before the
  // note and the failing status.
  const FileVerdict check = image.Check(std::nullopt);
  if (check != FileVerdict::Ok) {
    PrintTo(env.out, TrFormat("note:       %s; an update refuses it before the erase",
                              DescribeFileVerdict(check)));
    return kExitFailed;
  }
  return kExitOk;
}

// --- list -----------------------------------------------------------------------------------

int RunList(HidPlatform& all, const CliEnvironment& env, bool json, const std::string& port) {
  // The optional keeps the filtering wrapper alive as long as the `platform` reference below needs
  // it. An empty port leaves it unset and lists everything.
  std::optional<PortFilteredHidPlatform> on_port;
  if (!port.empty()) on_port.emplace(all, port, env.port_of);
  HidPlatform& platform = on_port ? static_cast<HidPlatform&>(*on_port) : all;
  // Search, denied interfaces and questions all go through `platform`, so the port filter applies
  // to each of them.
  std::vector<ReceiverEntry> receivers = FindReceivers(platform, env.port_of);
  // Those this user may not open are listed too, each with its own node
  // and port: the one a user must grant access to.
  std::set<std::u16string> denied;
  for (uint16_t product : {kAppModeProductId, kBootModeProductId}) {
    for (const std::u16string& path : platform.DeniedInterfaces(kReceiverVendorId, product)) {
      const std::string port_of_path = env.port_of ? env.port_of(path) : std::string();
      const bool listed = std::any_of(receivers.begin(), receivers.end(),
                                      [&](const ReceiverEntry& r) { return r.path == path; });
      // The order of the two tests matters: a path already in the list stops before the insert, so
      // a receiver that was found is not marked as denied. The set later decides `no_permission`
      // and the wording of the message.
      if (listed || !denied.insert(path).second) continue;
      receivers.push_back({path, Utf16ToUtf8(path), port_of_path, kReceiverVendorId, product});
    }
  }
  // By port, as a bench is laid out, not in the system's order of discovery.
  std::stable_sort(receivers.begin(), receivers.end(),
                   [](const ReceiverEntry& a, const ReceiverEntry& b) { return a.port < b.port; });
  // An explicit array, so that an empty list is written as [] and not as null.
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  size_t unopened = 0;
  for (const ReceiverEntry& r : receivers) {
    const bool no_permission = denied.count(r.path) != 0;
    // A receiver being updated is not asked anything: its updater owns it.
    const uint32_t updater = env.locks != nullptr ? env.locks->Holder(r.port) : 0;
    ReceiverAnswer a;
    // A denied receiver is not asked; its status is filled in by hand so that the tests below
    // treat it like one whose opening failed.
    if (no_permission) {
      a.status = ReceiverAnswer::Status::CannotOpen;
    } else if (updater == 0) {
      a = AskReceiver(platform, r);
    }
    const bool answered = a.status == ReceiverAnswer::Status::Answered;
    // Being updated takes precedence over not being openable, so a busy receiver is never counted
    // in `unopened`. One busy and one denied receiver give 1 of 2, which is not a failed list.
    const bool cannot_open = updater == 0 && a.status == ReceiverAnswer::Status::CannotOpen;
    if (cannot_open) ++unopened;
    const bool boot = r.boot_mode();
    if (json) {
      nlohmann::ordered_json item;
      item["node"] = r.node;
      item["port"] = r.port;
      item["mode"] = boot ? "boot" : "application";
      item["vendor_id"] = r.vendor_id;
      item["product_id"] = r.product_id;
      item["status"] = updater != 0 ? "busy"
                       : answered   ? "answered"
                       : cannot_open ? "cannot_open"
                                     : "no_answer";
      item["product_code"] = answered ? nlohmann::ordered_json(a.product_code) : nullptr;
      // A version is given only for application mode; in boot mode just the product code is shown,
      // here and in the text form.
      const bool versioned = answered && !boot;
      item["firmware_version"] =
          versioned ? nlohmann::ordered_json(a.firmware_version) : nullptr;
      item["firmware_version_text"] =
          versioned ? nlohmann::ordered_json(VersionText(a.firmware_version)) : nullptr;
      listed.push_back(std::move(item));
      continue;
    }
    // Node and port come from the system: shown escaped, like file names.
    std::string line = ShownName(r.node);
    if (!r.port.empty()) line += TrFormat("  port %s", ShownName(r.port).c_str());
    const std::string mode = boot ? Tr("boot mode") : Tr("application mode");
    // The order follows the JSON status, with one case more: `no_permission` has to come before
    // `cannot_open`, which is true for those receivers as well.
    if (updater != 0) {
      PrintTo(env.out, line + "  " + mode +
                           TrFormat("  busy (being updated by process %u)",
                                    static_cast<unsigned>(updater)));
    } else if (no_permission) {
      PrintTo(env.out, line + "  " + mode + Tr("  (cannot be opened: no permission)"));
    } else if (cannot_open) {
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
  // Finding no receiver is not a failure: the text form says so, the JSON form carries an empty
  // array, and both end with kExitOk.
  if (receivers.empty() && !json) PrintTo(env.out, Tr("no receiver found"));
  // With --json standard output carries the document alone.
  if (json) PrintTo(env.out, JsonText(nlohmann::ordered_json{{"receivers", listed}}, 2));
  // What to do goes to the error stream once; a list where none could be
  // opened is a failure to list.
  const std::string advice = env.access_advice != nullptr ? env.access_advice() : std::string();
  // The message appears even when other receivers answered. With one denied and one answering, the
  // reason is printed and the status is still success.
  if (!denied.empty()) {
    const std::string problem =
        denied.size() == 1
            ? Tr("a receiver is present that this user may not open")
            : TrFormat("%u receivers are present that this user may not open",
                       static_cast<unsigned>(denied.size()));
    Fail(env, advice.empty() ? problem : problem + Tr("; ") + advice);
    // No test for an empty list is needed here, because each denied path was also added to
    // `receivers`. Returning now keeps the general message below from following this one.
    if (unopened == receivers.size()) return kExitFailed;
  }
  // Reached with all unopened only when none was denied, so opening failed in some other way. The
  // first test keeps an empty list, where 0 equals 0, from counting as a failure.
  if (!receivers.empty() && unopened == receivers.size()) {
    Fail(env, Tr("no receiver present could be opened"));
    return kExitFailed;
  }
  return kExitOk;
}


// --- replay-info -----------------------------------------------------------------------------

namespace {

// What a recording holds, for a maintainer's first look: program,
// platform, receiver, firmware file, steps reached with their times, and
// how it ended. False with `error` (naming the line) when it cannot be read.
bool DescribeRecording(const std::string& text, std::string* description, std::string* error) {
  // The parser writes into the caller's `error`, and `description` is assigned only at the very
  // end, so it is untouched on failure.
  std::optional<Recording> r = ParseRecording(text, error, true);
  if (!r) return false;
  std::ostringstream o;
  // Everything from the file is shown escaped: it may hold anything.
  o << "Program:   " << ShownName(r->program) << " " << ShownName(r->version) << " on "
    << ShownName(r->platform) << " (" << ShownName(r->backend) << "), language "
    << ShownName(r->language) << "\n";
  o << "Recorded:  " << ShownName(r->date) << "\n";
  if (!r->firmware_sha256.empty()) {
    o << "Firmware:  ";
    std::vector<uint8_t> header;
    // Two hexadecimal digits make one byte: "0F10" becomes 0x0F, 0x10. A single digit left over at
    // the end is ignored.
    for (size_t i = 0; i + 1 < r->firmware_header.size(); i += 2) {
      header.push_back(static_cast<uint8_t>(std::stoul(r->firmware_header.substr(i, 2), nullptr, 16)));
    }
    // Only a header of exactly the expected size is decoded; with any other length the line shows
    // the digest alone.
    if (header.size() == kFirmwareHeaderSize) {
      uint8_t bytes[kFirmwareHeaderSize];
      std::memcpy(bytes, header.data(), sizeof bytes);
      const FirmwareHeader h = FirmwareHeader::Load(bytes);
      o << "version " << VersionText(h.version) << ", for product " << Hex(h.firmware_type, 4)
        << ", ";
    }
    o << "sha256 " << ShownName(r->firmware_sha256) << "\n";
  } else {
    o << "Firmware:  not known when the recording began\n";
  }
  // The receivers: each interface opened, with the IDs it gave.
  std::map<uint32_t, std::string> paths;
  // A set, so a receiver opened several times with the same IDs, mode and path is listed once. The
  // lines come out in text order, not in order of opening.
  std::set<std::string> receivers;
  for (const RecordedEvent& e : r->events) {
    // Events must be walked in recorded order: when a handle number is used again, the later path
    // replaces the earlier one, and attributes belong to whatever the handle meant at that point.
    if (e.type == RecordedEvent::Type::Open && e.handle != 0) paths[e.handle] = e.path;
    if (e.type == RecordedEvent::Type::Attributes && e.ok) {
      const uint16_t pid = e.attributes.product_id;
      const char* mode = pid == kAppModeProductId    ? "application mode"
                         : pid == kBootModeProductId ? "boot mode"
                                                     : "other";
      receivers.insert(Hex(e.attributes.vendor_id, 4) + ":" + Hex(pid, 4) + " (" + mode + ") " +
                       ShownName(paths[e.handle]));
    }
  }
  if (receivers.empty()) o << "Receiver:  none was opened\n";
  for (const std::string& line : receivers) o << "Receiver:  " << line << "\n";

  // The steps, each from its first output report to the next step's.
  struct Step {
    std::string name;
    // In milliseconds, from the step's first report. No end is stored; it is worked out from the
    // next step when printing.
    double begun = 0;
    uint32_t reports = 0;
  };
  std::vector<Step> steps;
  // Timeouts are counted apart from failures: `failures` takes reads that ended neither well nor
  // in a timeout, plus writes that were not ok.
  uint32_t reads = 0, timeouts = 0, changes = 0, failures = 0;
  for (const RecordedEvent& e : r->events) {
    if (e.type == RecordedEvent::Type::Read) {
      ++reads;
      if (e.result == kReadTimeout) ++timeouts;
      if (e.result != kReadOk && e.result != kReadTimeout) ++failures;
    }
    if (e.type == RecordedEvent::Type::Change) ++changes;
    // Only output reports form steps; the other events have had their share in the counters above.
    if (e.type != RecordedEvent::Type::Write) continue;
    if (!e.ok) ++failures;
    std::string name = StepOfReport(e.report, 0);
    // The rfind from position 0 is a starts-with test. Names that begin with "writing" become one,
    // or each different name would open a step of its own.
    if (name.rfind("writing", 0) == 0) name = "writing";
    // Only neighbouring reports of the same name are merged. Reports named A, A, B, A give three
    // steps with 2, 1 and 1 reports, so a step that was repeated stays visible.
    if (steps.empty() || steps.back().name != name) steps.push_back(Step{name, e.t, 0});
    ++steps.back().reports;
  }
  // Closes the last step: the recorded end when the run finished, else the time of the last event,
  // or 0 with no events.
  const double end = r->finished ? r->end_t : (r->events.empty() ? 0 : r->events.back().t);
  o << "Steps:\n";
  if (steps.empty()) o << "  none: no output report was sent\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    // Steps begun at 10.0 and 250.0 ms with an end at 900.0 ms show durations of 240.0 and 650.0
    // ms. Waiting after a step's last report thus counts towards that step.
    const double until = i + 1 < steps.size() ? steps[i + 1].begun : end;
    char line[160];
    std::snprintf(line, sizeof line, "  %-11s at %9.1f ms, %8.1f ms, %u report%s\n",
                  steps[i].name.c_str(), steps[i].begun, until - steps[i].begun, steps[i].reports,
                  steps[i].reports == 1 ? "" : "s");
    o << line;
  }
  o << "Events:    " << r->events.size() << " (" << reads << " reads, " << timeouts
    << " timed out, " << failures << " transfers failed, " << changes << " device changes)\n";
  if (r->finished) {
    // Only the numbers go through the fixed buffer; the outcome text comes from the file and may
    // be of any length, so it is streamed.
    char line[160];
    std::snprintf(line, sizeof line, " (exit status %d) after %.1f ms\n", r->exit_status, r->end_t);
    o << "Outcome:   " << ShownName(r->outcome) << line;
  } else {
    o << "Outcome:   none recorded: the program did not finish the recording\n";
  }
  if (r->cut_at_line != 0) {
    o << "Cut:       the file ends inside line " << r->cut_at_line
      << " (the program was killed or the disk was full); read up to line "
      << r->cut_at_line - 1 << ", its last whole line\n";
  }
  *description = o.str();
  return true;
}

}  // namespace

int RunReplayInfo(const std::string& path, const CliEnvironment& env) {
  std::string text, why;
  if (!ReadRecordingFile(path, &text, &why)) {
    Fail(env, TrFormat("cannot read %s: %s", ShownName(path).c_str(), why.c_str()));
    return kExitFailed;
  }
  std::string description, error;
  if (!DescribeRecording(text, &description, &error)) {
    Fail(env, TrFormat("%s: %s", ShownName(path).c_str(), error.c_str()));
    return kExitFailed;
  }
  // The description already ends each line itself and goes out as it is; PrintTo would add an
  // empty line after it.
  std::fputs(description.c_str(), env.out);
  return kExitOk;
}
