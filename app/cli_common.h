// What the command line's commands share: how numbers, versions and names
// are shown, the firmware file as read before any receiver is touched, and
// the one-line reason of a failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "firmware/firmware_image.h"

// "0x600A": a product code or other word in hexadecimal.
std::string Hex(uint32_t value, int digits = 4);
// How the bytes of a name read as text in the user's locale: `bytes` as
// UTF-8, each byte that starts no character of the locale's character set
// replaced by what `invalid` makes of it.
using NameReader = std::function<std::string(
    std::string_view bytes, const std::function<std::string(unsigned char)>& invalid)>;
// The reader of every name from now on, set at start before any thread;
// none (the default): names are read as UTF-8.
void ReadNamesWith(NameReader reader);
// A name as it may be printed: read in the locale's character set, so that
// a name the user typed shows as typed; bytes not valid there and control
// characters shown as \xNN, so a message never garbles the terminal.
std::string ShownName(const std::string& name);
// A name as JSON carries it: read in the locale's character set, each byte
// not valid there replaced by U+FFFD, and whether any was.
struct JsonName {
  std::string text;
  bool replaced = false;
};
JsonName NameForJson(const std::string& name);
// A JSON document as text (`indent` < 0: one line). Names from the system
// (nodes, ports) may hold bytes that are not UTF-8: each becomes U+FFFD, so
// the document stays valid instead of ending the program.
std::string JsonText(const nlohmann::ordered_json& doc, int indent = -1);

// The firmware file as the command line sees it before it touches the
// receiver, read and parsed once.
struct FileFacts {
  std::string error;        // why the file cannot be used; empty when it can
  FirmwareImage image;      // parsed from the file's bytes
  std::u16string absolute;  // the file's absolute name; empty when it is not UTF-8
  std::string sha256;       // the SHA-256 of the bytes read, lower-case hexadecimal
};
FileFacts ReadFacts(const std::string& name);

// A text of the string table in the user's language (`language` as
// CliEnvironment::ui_language).
std::u16string LangText(uint16_t language, int offset);

void PrintTo(std::FILE* stream, const std::string& line);

// The version of the JSON Lines that `update --json` writes, in every line
// (packaging/vantrel-update.schema.json); raised when a field changes
// meaning or goes.
inline constexpr int kJsonSchemaVersion = 1;

// How a run ended as a whole: "done" once its receivers were handled (each
// has its own code), or a code of its own when it ended before any
// ("bad-file", "no-receiver", "usage"...); its exit status.
struct RunEnd {
  const char* code = "done";
  std::string reason;
  int exit_status = kExitOk;
};
// The summary line of an `update --json` run: `receivers` holds each
// receiver's object; `file_version` is null before the file was read.
// `sha256`: the file's digest; "" before the file was read. `dry_run`: the
// run touched no receiver, and each receiver's code says what an update
// would have done.
nlohmann::ordered_json SummaryJson(const RunEnd& end, const nlohmann::ordered_json& receivers,
                                   std::optional<uint32_t> file_version,
                                   const std::string& sha256 = "", bool dry_run = false);
// A summary held back until the program's exit status is known, so that
// its exit_status is that status in every case.
struct PendingSummary {
  std::optional<nlohmann::ordered_json> doc;
  // Writes the summary held, if any, with `exit_status`, on `out`.
  void Write(std::FILE* out, int exit_status);
};
// The summary line of a run: on env.out now, or held in env.summary.
void WriteSummary(const CliEnvironment& env, nlohmann::ordered_json doc);
// With --record: ends the recording as a summary is made for `exit_status`
// and says how ("written", "cut"), for the summary's "recording"; unset or
// null: no recording, no field.
void SetSummaryRecording(std::function<const char*(int exit_status)> end);
// A run that ends before any receiver: the reason on the error stream and,
// with `json`, a summary with no receiver on standard output. Returns
// `exit_status`.
int EndEarly(const CliEnvironment& env, bool json, const char* code, const std::string& reason,
             int exit_status, std::optional<uint32_t> file_version = std::nullopt,
             const std::string& sha256 = "", bool dry_run = false);
// The one-line reason of a failure, on the error stream.
void Fail(const CliEnvironment& env, const std::string& reason);
