/*
 * Turns names, JSON documents and failures into the text the commands print, and reads a firmware
 * file once into a single FileFacts value. ShownName and NameForJson both build on ReadName and
 * differ in what they put for a bad byte. The name reader and the recording callback are
 * process-wide state behind setters, so set them before the functions that use them run. A summary
 * goes from SummaryJson to WriteSummary, which prints it or parks it in a PendingSummary until
 * Write gets the final exit status.
 */
#include "app/cli_common.h"

#include <filesystem>

#include "diag/trace.h"
#include "platform/record/sha256.h"
#include "platform/toolkit.h"
#include "res/messages.h"
#include "res/resource.h"
#include "res/resources.h"

// `digits` is a minimum width: 0x1F gives "0x001F" with 4 and "0x1F" with 1, and a longer value is
// not cut. The buffer has room for up to 13 digits.
std::string Hex(uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

std::string JsonText(const nlohmann::ordered_json& doc, int indent) {
  return doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// A function-local static is built at first use, so a call made while other globals are still
// being set up finds it ready.
NameReader& NameReaderInUse() {
  static NameReader reader;
  return reader;
}

std::string ReadName(const std::string& name,
                     const std::function<std::string(unsigned char)>& invalid) {
  if (NameReaderInUse()) return NameReaderInUse()(name, invalid);
  std::string text;
  // The loop header has no increment: each branch advances `i` itself, by the whole sequence or by
  // one byte.
  for (size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    // The length of the sequence this byte would start; kept when it is one.
    const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    std::u16string decoded;
    // The length is a guess from the first byte, so the strict decode decides. A sequence cut off
    // by the end of the name fails the bounds test: a final E2 82 is handed to `invalid` as two
    // single bytes.
    if (i + len <= name.size() && Utf8ToUtf16Strict(name.substr(i, len), &decoded)) {
      text.append(name, i, len);
      i += len;
    } else {
      text += invalid(b);
      ++i;
    }
  }
  return text;
}

std::string EscapedByte(unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", byte);
  return buf;
}

}  // namespace

void ReadNamesWith(NameReader reader) { NameReaderInUse() = std::move(reader); }

std::string ShownName(const std::string& name) {
  std::string shown;
  // Control characters are escaped after reading, on the reader's output. Escapes already made are
  // printable ASCII and pass unchanged; a tab becomes \x09.
  for (const char c : ReadName(name, &EscapedByte)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      shown += EscapedByte(b);
    } else {
      shown += c;
    }
  }
  return shown;
}

JsonName NameForJson(const std::string& name) {
  JsonName json;
  // The lambda sets the flag on the same object that receives the text, so one pass yields both.
  json.text = ReadName(name, [&json](unsigned char) {
    json.replaced = true;
    return std::string("\xEF\xBF\xBD");
  });
  return json;
}

// The stages run in order and stop at the first failure. Callers must test `error` before they use
// any other field.
FileFacts ReadFacts(const std::string& name) {
  FileFacts facts;
  const std::string shown = ShownName(name);
  if (name.empty()) {
    facts.error = Tr("the file name is empty");
    return facts;
  }
  // The name is opened as the bytes it was given, whatever their character
  // set: a GB18030 or Latin-1 name is as good as a UTF-8 one. Shown, its
  // bytes that are not valid in the locale's character set are escaped.
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing.
  const std::filesystem::path absolute = std::filesystem::absolute(name, ec);
  if (ec || absolute.empty()) {
    facts.error = TrFormat("cannot make %s an absolute name (%s)", shown.c_str(), ec.message().c_str());
    return facts;
  }
  // The dialog's form of the name, where it has one.
  if (!Utf8ToUtf16Strict(absolute.string(), &facts.absolute)) facts.absolute.clear();
  FileOpenResult opened = OpenRegularFileNamed(absolute.string());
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
  // The switch only words the error; this test does the stopping, so `opened.file` is dereferenced
  // only after FileOpenError::None.
  if (!facts.error.empty()) return facts;
  FirmwareRead read = ReadFirmware(*opened.file, opened.size);
  if (!read.read_ok) {
    facts.error = TrFormat("cannot read %s: read error", shown.c_str());
    return facts;
  }
  facts.image = std::move(read.image);
  // The digest of the open file, the one just parsed, not of whatever the
  // name may point to by now.
  std::vector<uint8_t> head;
  // This can fail although parsing succeeded; `error` is then set beside a filled image, which
  // callers must not use.
  if (!ReadableFingerprint(*opened.file, 0, &head, &facts.sha256)) {
    facts.error = TrFormat("cannot read %s: read error", shown.c_str());
  }
  return facts;
}

std::u16string LangText(uint16_t language, int offset) {
  const std::u16string* text = FindStringResource(StringId(language, offset));
  return text != nullptr ? *text : std::u16string();
}

void PrintTo(std::FILE* stream, const std::string& line) {
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

void Fail(const CliEnvironment& env, const std::string& reason) {
  // A trace line with no ending must not swallow the reason's start.
  if (env.trace != nullptr) env.trace->EndLine();
  PrintTo(env.err, TrFormat("vantrel-update: %s", reason.c_str()));
}


namespace {
std::function<const char*(int)> summary_recording;
}  // namespace

void SetSummaryRecording(std::function<const char*(int exit_status)> end) {
  summary_recording = std::move(end);
}

nlohmann::ordered_json SummaryJson(const RunEnd& end, const nlohmann::ordered_json& receivers,
                                   std::optional<uint32_t> file_version,
                                   const std::string& sha256, bool dry_run) {
  size_t updated = 0, skipped = 0, failed = 0;
  // Each receiver object needs a "result" key, since at() throws without it. A null result counts
  // only in the total: succeeded, skipped and null give updated 1, skipped 1, failed 0, total 3.
  for (const auto& r : receivers) {
    const auto& result = r.at("result");
    if (result == ReceiverResultName(ReceiverResult::Succeeded)) ++updated;
    else if (result == ReceiverResultName(ReceiverResult::Skipped)) ++skipped;
    else if (!result.is_null()) ++failed;
  }
  nlohmann::ordered_json doc;
  doc["schema_version"] = kJsonSchemaVersion;
  doc["event"] = "summary";
  doc["code"] = end.code;
  // Values not known are written as null, not left out, so readers find the same keys in each
  // summary; only "recording" is optional.
  doc["reason"] = end.reason.empty() ? nlohmann::ordered_json(nullptr)
                                     : nlohmann::ordered_json(end.reason);
  doc["exit_status"] = end.exit_status;
  doc["firmware_file"] = file_version ? nlohmann::ordered_json(VersionText(*file_version)) : nullptr;
  doc["firmware_file_number"] = file_version ? nlohmann::ordered_json(*file_version) : nullptr;
  doc["firmware_file_sha256"] =
      sha256.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(sha256);
  doc["dry_run"] = dry_run;
  doc["receivers"] = receivers;
  doc["updated"] = updated;
  doc["skipped"] = skipped;
  doc["failed"] = failed;
  doc["total"] = receivers.size();
  // The callback acts on the recording as well as naming its state, so build one summary per run.
  if (const char* recording = summary_recording ? summary_recording(end.exit_status) : nullptr) {
    doc["recording"] = recording;
  }
  return doc;
}

int EndEarly(const CliEnvironment& env, bool json, const char* code, const std::string& reason,
             int exit_status, std::optional<uint32_t> file_version,
             const std::string& sha256, bool dry_run) {
  Fail(env, reason);
  if (json) {
    RunEnd end;
    end.code = code;
    end.reason = reason;
    end.exit_status = exit_status;
    WriteSummary(env,
                 SummaryJson(end, nlohmann::ordered_json::array(), file_version, sha256, dry_run));
  }
  return exit_status;
}

void WriteSummary(const CliEnvironment& env, nlohmann::ordered_json doc) {
  // A held summary replaces one held before.
  if (env.summary != nullptr) {
    env.summary->doc = std::move(doc);
  } else {
    PrintTo(env.out, JsonText(doc));
  }
}

void PendingSummary::Write(std::FILE* out, int exit_status) {
  // The exit status overwrites the one SummaryJson stored, and the key keeps its place in the
  // line. The reset makes a second call write nothing.
  if (!doc) return;
  (*doc)["exit_status"] = exit_status;
  PrintTo(out, JsonText(*doc));
  doc.reset();
}
