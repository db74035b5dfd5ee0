/*
 * Turns the text of a recording into a Recording and puts differences between it and a replay into
 * words. ParseRecording goes line by line: the first must be the header, then come events numbered
 * from 1, and a footer, if there is one, ends them. The small readers check that a field is there,
 * its type and its range, and leave through Fail, so one bad line ends the parse and the caller
 * gets no half-read result. ReadRecordingFile fetches the text under a size bound. The functions
 * at the end name the step a report belongs to and find where two reports part.
 */
#include "platform/replay/recording.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "wire/receiver_wire.h"

namespace {

using Json = nlohmann::json;

// Thrown inside the reader, caught once at its top with the line number.
struct Bad {
  // The message without its place; ParseRecording puts "line N: " before it.
  std::string what;
};

[[noreturn]] void Fail(const std::string& what) { throw Bad{what}; }

// A name from the file, for a message: anything but printable ASCII as
// \xNN, so the message cannot garble a terminal.
std::string Shown(const std::string& name) {
  std::string shown;
  // At most 64 bytes are looked at, so a huge name cannot fill the message: one of 65 bytes ends
  // in "...". A line feed is shown as \x0A.
  for (const char c : name.substr(0, 64)) {
    // Made unsigned first: where char is signed, a byte from 0x80 up would be negative and print
    // as more than two digits.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      shown += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      shown += buf;
    }
  }
  return name.size() > 64 ? shown + "..." : shown;
}

// `j` must be an object, as key() throws on a list. A missing field is not noticed here; Field
// sees to that when it is fetched.
void OnlyFields(const Json& j, std::initializer_list<const char*> allowed) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* name : allowed) known = known || it.key() == name;
    if (!known) Fail("unknown field \"" + Shown(it.key()) + "\"");
  }
}

// The reference points into `j` and holds only as long as `j` does.
const Json& Field(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) Fail(std::string("missing field \"") + name + "\"");
  return *it;
}

std::string String(const Json& j, const char* name) {
  const Json& v = Field(j, name);
  if (!v.is_string()) Fail(std::string("\"") + name + "\" is not a string");
  return v.get<std::string>();
}

uint64_t Unsigned(const Json& j, const char* name, uint64_t max) {
  const Json& v = Field(j, name);
  // The parser stores a whole number without a minus sign as unsigned, so -1, 1.0 and "1" fail the
  // first test. Only then is the value fetched and held against `max`.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
    Fail(std::string("\"") + name + "\" is not a whole number from 0 to " + std::to_string(max));
  }
  return v.get<uint64_t>();
}

double Milliseconds(const Json& j, const char* name) {
  const Json& v = Field(j, name);
  // Whole numbers pass as well as fractions. The bound of 1e9 milliseconds is about eleven and a
  // half days.
  if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0 ||
      v.get<double>() > 1e9) {
    Fail(std::string("\"") + name + "\" is not a time in milliseconds");
  }
  return v.get<double>();
}

bool Bool(const Json& j, const char* name) {
  const Json& v = Field(j, name);
  if (!v.is_boolean()) Fail(std::string("\"") + name + "\" is not true or false");
  return v.get<bool>();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> Bytes(const Json& j, const char* name) {
  const std::string hex = String(j, name);
  // At most 8192 digits, which is 4096 bytes, and an even number of them, or the last would have
  // no partner. An empty string passes and gives no bytes.
  if (hex.size() % 2 != 0 || hex.size() > 2 * 4096) {
    Fail(std::string("\"") + name + "\" is not a report in hexadecimal");
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) Fail(std::string("\"") + name + "\" is not a report in hexadecimal");
    // "3a" gives 3 * 16 + 10 = 58. Either case of letter is taken, though the recorder writes
    // lower case.
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

uint32_t HandleOrZero(const Json& j) {
  const Json& v = Field(j, "handle");
  // The recorder writes null for an open that failed. 0 can stand for it because real handles are
  // numbered from 1.
  if (v.is_null()) return 0;
  return static_cast<uint32_t>(Unsigned(j, "handle", 0xFFFFFFFFu));
}

// The firmware file's header and SHA-256: in the header when the file was
// known at the start, in the footer when it was chosen later.
void ReadFirmware(const Json& firmware, Recording* r) {
  // Both strings stay empty then, which lets the footer name the file later.
  if (firmware.is_null()) return;
  if (!firmware.is_object()) Fail("\"firmware\" is not an object");
  OnlyFields(firmware, {"header", "sha256"});
  // Called for its check alone; what is kept is the text as it stood.
  Bytes(firmware, "header");
  r->firmware_header = String(firmware, "header");
  r->firmware_sha256 = String(firmware, "sha256");
}

void ReadHeader(const Json& j, Recording* r) {
  // `contains` goes first because [] on a const object must not be given a missing key.
  if (!j.contains("type") || j["type"] != "header") Fail("the recording does not start with its header");
  // The format first, so a newer recording is told as such, not as an
  // unknown field.
  const uint64_t format = Unsigned(j, "format", std::numeric_limits<int>::max());
  if (format > 1) {
    Fail("the recording is of format " + std::to_string(format) +
         ", newer than this program reads (1)");
  }
  if (format < 1) Fail("the recording's format 0 is not one this program reads");
  OnlyFields(j, {"type", "format", "program", "version", "platform", "backend", "language", "date",
                 "firmware"});
  r->format = static_cast<int>(format);
  r->program = String(j, "program");
  r->version = String(j, "version");
  r->platform = String(j, "platform");
  r->backend = String(j, "backend");
  r->language = String(j, "language");
  r->date = String(j, "date");
  // In the header the field must be there, though null will do; in the footer it may be missing.
  ReadFirmware(Field(j, "firmware"), r);
}

// Reads the number and time that events share, then the branch for the type. Which fields are
// allowed can depend on "ok" or "result", so that value is read before OnlyFields is called.
RecordedEvent ReadEvent(const Json& j, const std::string& type) {
  RecordedEvent e;
  e.n = static_cast<uint32_t>(Unsigned(j, "n", 0xFFFFFFFFu));
  e.t = Milliseconds(j, "t");
  if (type == "snapshot") {
    OnlyFields(j, {"n", "t", "type", "paths"});
    e.type = RecordedEvent::Type::Snapshot;
    const Json& paths = Field(j, "paths");
    if (paths.is_null()) {
      // A failed enumeration, kept apart from an empty list, which is one that found nothing.
      e.failed = true;
    } else {
      if (!paths.is_array()) Fail("\"paths\" is not a list");
      for (const Json& p : paths) {
        if (!p.is_string()) Fail("\"paths\" holds something other than a path");
        e.paths.push_back(p.get<std::string>());
      }
    }
  } else if (type == "open") {
    OnlyFields(j, {"n", "t", "type", "path", "access", "handle"});
    e.type = RecordedEvent::Type::Open;
    e.path = String(j, "path");
    e.access = static_cast<uint32_t>(Unsigned(j, "access", 0xFFFFFFFFu));
    e.handle = HandleOrZero(j);
  } else if (type == "attributes") {
    e.type = RecordedEvent::Type::Attributes;
    e.handle = static_cast<uint32_t>(Unsigned(j, "handle", 0xFFFFFFFFu));
    e.ok = Bool(j, "ok");
    if (e.ok) {
      OnlyFields(j, {"n", "t", "type", "handle", "ok", "vendor_id", "product_id", "version_number"});
      e.attributes.vendor_id = static_cast<uint16_t>(Unsigned(j, "vendor_id", 0xFFFF));
      e.attributes.product_id = static_cast<uint16_t>(Unsigned(j, "product_id", 0xFFFF));
      e.attributes.version_number = static_cast<uint16_t>(Unsigned(j, "version_number", 0xFFFF));
    } else {
      OnlyFields(j, {"n", "t", "type", "handle", "ok"});
    }
  } else if (type == "close") {
    OnlyFields(j, {"n", "t", "type", "handle"});
    e.type = RecordedEvent::Type::Close;
    e.handle = static_cast<uint32_t>(Unsigned(j, "handle", 0xFFFFFFFFu));
  } else if (type == "write") {
    e.type = RecordedEvent::Type::Write;
    e.handle = static_cast<uint32_t>(Unsigned(j, "handle", 0xFFFFFFFFu));
    e.report = Bytes(j, "report");
    e.ok = Bool(j, "ok");
    if (e.ok) {
      OnlyFields(j, {"n", "t", "type", "handle", "report", "ok"});
    } else {
      OnlyFields(j, {"n", "t", "type", "handle", "report", "ok", "error"});
      // Required for a write that failed; beside one that worked it is refused as an unknown
      // field.
      e.error = String(j, "error");
    }
  } else if (type == "read") {
    e.type = RecordedEvent::Type::Read;
    e.handle = static_cast<uint32_t>(Unsigned(j, "handle", 0xFFFFFFFFu));
    e.timeout_ms = static_cast<uint32_t>(Unsigned(j, "timeout_ms", 0xFFFFFFFFu));
    e.waited_ms = Milliseconds(j, "waited_ms");
    const std::string result = String(j, "result");
    if (result == "report") {
      OnlyFields(j, {"n", "t", "type", "handle", "timeout_ms", "waited_ms", "result", "report"});
      e.result = kReadOk;
      e.report = Bytes(j, "report");
    } else if (result == "timeout") {
      OnlyFields(j, {"n", "t", "type", "handle", "timeout_ms", "waited_ms", "result"});
      e.result = kReadTimeout;
    } else if (result == "failed" || result == "not_open") {
      OnlyFields(j, {"n", "t", "type", "handle", "timeout_ms", "waited_ms", "result", "code",
                     "error"});
      e.result = static_cast<uint32_t>(Unsigned(j, "code", 0xFFFFFFFFu));
      // The code is kept as recorded, but one that means success or a timeout cannot go with a
      // failure.
      if (e.result == kReadOk || e.result == kReadTimeout) Fail("\"code\" contradicts \"result\"");
      e.error = String(j, "error");
    } else {
      Fail("\"result\" is not report, timeout, failed or not_open");
    }
  } else if (type == "denied") {
    OnlyFields(j, {"n", "t", "type", "vendor_id", "product_id", "path", "paths"});
    e.type = RecordedEvent::Type::Denied;
    e.vendor_id = static_cast<uint16_t>(Unsigned(j, "vendor_id", 0xFFFF));
    e.product_id = static_cast<uint16_t>(Unsigned(j, "product_id", 0xFFFF));
    // Must be there even when "paths" is. The list then counts alone, so the first path is not
    // entered twice.
    e.path = String(j, "path");
    // Several denied interfaces are listed in "paths"; one is "path" alone.
    if (j.contains("paths")) {
      const Json& paths = Field(j, "paths");
      if (!paths.is_array()) Fail("\"paths\" is not a list");
      for (const Json& p : paths) {
        if (!p.is_string()) Fail("\"paths\" holds something other than a path");
        e.paths.push_back(p.get<std::string>());
      }
    } else if (!e.path.empty()) {
      // A single path goes into the list too, so `paths` is complete in both forms; with an empty
      // "path" and no list it stays empty.
      e.paths.push_back(e.path);
    }
  } else if (type == "change") {
    OnlyFields(j, {"n", "t", "type", "event", "code", "data"});
    e.type = RecordedEvent::Type::Change;
    // Only checked to be a string; the code is what is kept.
    String(j, "event");
    e.code = static_cast<uint32_t>(Unsigned(j, "code", 0xFFFFFFFFu));
    e.data = Unsigned(j, "data", std::numeric_limits<uint64_t>::max());
  } else if (type == "error_text") {
    OnlyFields(j, {"n", "t", "type", "handle", "text"});
    e.type = RecordedEvent::Type::ErrorText;
    e.handle = static_cast<uint32_t>(Unsigned(j, "handle", 0xFFFFFFFFu));
    e.error = String(j, "text");
  } else {
    Fail("unknown type \"" + Shown(type) + "\"");
  }
  return e;
}

void ReadFooter(const Json& j, Recording* r, uint32_t events) {
  OnlyFields(j, {"type", "t", "events", "outcome", "exit_status", "firmware"});
  if (j.contains("firmware")) {
    // Refused, since the second would silently replace the first.
    if (!r->firmware_sha256.empty()) Fail("a firmware file in both the header and the footer");
    ReadFirmware(j["firmware"], r);
  }
  r->end_t = Milliseconds(j, "t");
  // Shows whether event lines were lost just ahead of the footer, which the numbering alone cannot
  // tell.
  if (Unsigned(j, "events", 0xFFFFFFFFu) != events) {
    Fail("the footer counts " + std::to_string(Unsigned(j, "events", 0xFFFFFFFFu)) +
         " events, the recording holds " + std::to_string(events));
  }
  r->outcome = String(j, "outcome");
  r->exit_status = static_cast<int>(Unsigned(j, "exit_status", 255));
  // Stays false for a recording without a footer, which ParseRecording still accepts when its last
  // line is whole.
  r->finished = true;
}

}  // namespace

std::optional<Recording> ParseRecording(const std::string& text, std::string* error,
                                        bool accept_cut) {
  Recording r;
  uint32_t line = 0;
  size_t at = 0;
  try {
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      const bool ended = end != std::string::npos;
      if (!ended) end = text.size();
      const std::string body = text.substr(at, end - at);
      // For a last line without its line feed this lands past the end of the text, which ends the
      // loop.
      at = end + 1;
      ++line;
      if (!ended && accept_cut && line > 1) {
        // The unfinished line is dropped unread and its number kept. The first line gets no such
        // leave, as nothing can be read without the header.
        r.cut_at_line = line;
        break;
      }
      if (!ended) Fail("the line is cut off (the recording is truncated)");
      if (r.finished) Fail("a line after the footer");
      // With exceptions turned off, the parser hands back a discarded value for bad JSON, so the
      // message is this reader's own.
      Json j = Json::parse(body, nullptr, false);
      if (j.is_discarded()) Fail("not a JSON object");
      if (!j.is_object()) Fail("not a JSON object");
      if (line == 1) {
        ReadHeader(j, &r);
        continue;
      }
      const std::string type = String(j, "type");
      if (type == "header") Fail("a second header");
      if (type == "footer") {
        ReadFooter(j, &r, static_cast<uint32_t>(r.events.size()));
        continue;
      }
      RecordedEvent e = ReadEvent(j, type);
      e.line = line;
      // After 4 events the next must be 5, so a lost or doubled line is found where it happens.
      if (e.n != r.events.size() + 1) {
        Fail("event " + std::to_string(e.n) + " where event " +
             std::to_string(r.events.size() + 1) + " was due");
      }
      // Equal times are fine. The allowance of 1e-6 ms is far below the 0.001 ms the recorder
      // writes to, so it lets through no real step back.
      if (!r.events.empty() && e.t + 1e-6 < r.events.back().t) Fail("\"t\" goes back in time");
      r.events.push_back(std::move(e));
    }
    if (line == 0) {
      line = 1;
      Fail("the recording is empty");
    }
  } catch (const Bad& bad) {
    *error = "line " + std::to_string(line) + ": " + bad.what;
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    *error = "line " + std::to_string(line) + ": " + e.what();
    return std::nullopt;
  }
  return r;
}

bool ReadRecordingFile(const std::string& path, std::string* text, std::string* error) {
  // With an error code these calls do not throw; a path that does not exist is not a regular file
  // and is refused the same way.
  std::error_code ec;
  // Never a FIFO or a device: reading it could block for ever.
  if (!std::filesystem::is_regular_file(path, ec)) {
    *error = "it must be a regular file";
    return false;
  }
  const std::string too_large = "it is larger than " + std::to_string(kMaxRecordingBytes >> 20) +
                                " MiB, more than any recording of an update";
  // file_size returns the largest value of its type when it fails, so `ec` is tested too, or that
  // failure would be told as a file too large.
  if (std::filesystem::file_size(path, ec) > kMaxRecordingBytes && !ec) {
    *error = too_large;
    return false;
  }
  // Binary, so that Windows does not translate line ends and the text has the bytes of the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "it cannot be opened";
    return false;
  }
  // A read in pieces up to one byte past the bound: a file that grows
  // while it is read is refused as well.
  text->clear();
  char piece[1 << 16];
  // `text` can pass the bound by at most one piece of 65536 bytes before the loop stops.
  while (in && text->size() <= kMaxRecordingBytes) {
    in.read(piece, sizeof piece);
    // The last read usually comes up short and sets the fail state, but gcount still tells how
    // many bytes arrived.
    text->append(piece, static_cast<size_t>(in.gcount()));
  }
  if (text->size() > kMaxRecordingBytes) {
    text->clear();
    text->shrink_to_fit();
    *error = too_large;
    return false;
  }
  // Only bad() counts as an error: the ordinary end of the file leaves the stream with eof and
  // fail set.
  if (in.bad()) {
    *error = "it cannot be read";
    return false;
  }
  return true;
}

uint16_t CommandOfReport(const std::vector<uint8_t>& report) {
  // Leading byte (report ID), type byte, then the header with the command.
  if (report.size() < 4) return 0;
  return LoadLe16(report.data() + 1 + kCommandHeaderOffset);
}

// `block` is used only for CMD_WRITE_FLASH and is shown as given, so the caller does the counting.
std::string StepOfReport(const std::vector<uint8_t>& report, uint32_t block) {
  const uint16_t command = CommandOfReport(report);
  switch (command) {
    case CMD_ENTER_BOOT: return "switching";
    case CMD_APP_GET_PID:
    case CMD_BOOT_GET_PID: return "probing";
    case CMD_GET_ZONE_INFO: return "zone_query";
    case CMD_ERASE: return "erasing";
    case CMD_WRITE_FLASH: return "writing block " + std::to_string(block);
    case CMD_WRITE_FINISH: return "finishing";
    case CMD_CHECK_CRC: return "crc_check";
    case CMD_RESET: return "restarting";
    default: {
      char buf[40];
      // A command not listed is shown by its number, 18 as 0x0012, so a message can still be made
      // for it.
      std::snprintf(buf, sizeof buf, "unknown command 0x%04X", command);
      return buf;
    }
  }
}

std::string SpacedHex(const std::vector<uint8_t>& bytes, size_t limit) {
  std::string text;
  char buf[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // A space, two digits and the closing zero fill the buffer of 4 exactly.
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += buf;
  }
  // With a limit of 2, the bytes 01 ab 03 give "01 ab ..."; two bytes alone would get no dots.
  if (bytes.size() > limit) text += " ...";
  return text;
}

size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return i;
  }
  // When one is the beginning of the other they part at the shorter length: 01 02 against 01 02 03
  // gives 2. SIZE_MAX means equal.
  return a.size() == b.size() ? SIZE_MAX : common;
}

std::string DifferenceMessage(const Recording& recording, size_t expected_index,
                              const std::vector<uint8_t>& sent, uint32_t blocks) {
  const auto& events = recording.events;
  // An index at or past the end means the recording expects nothing more.
  const bool expected = expected_index < events.size();
  // A named empty vector, so that `want` can refer to it or to the event's report without a copy.
  const std::vector<uint8_t> none;
  const std::vector<uint8_t>& want = expected ? events[expected_index].report : none;
  const bool block = CommandOfReport(want.empty() ? sent : want) == CMD_WRITE_FLASH;
  // The expected report names the step, and the sent one stands in when there is none. `blocks` is
  // taken as the blocks before this one: with 4, the message says block 5.
  const std::string step = StepOfReport(want.empty() ? sent : want, blocks + (block ? 1 : 0));
  std::string where;
  if (expected) {
    where = "event " + std::to_string(events[expected_index].n) + " (line " +
            std::to_string(events[expected_index].line) + ")";
  } else {
    where = "the end of the recording (after event " + std::to_string(events.size()) + ")";
  }
  std::string message =
      "the replay differs from the recording at " + where + ", step " + step +
      ":\n  expected: " + (expected ? SpacedHex(want) : std::string("no more output reports")) +
      "\n  sent:     " + (sent.empty() ? std::string("nothing more") : SpacedHex(sent));
  // With one side missing there is nothing to compare, and the two lines above already say so.
  if (expected && !sent.empty()) {
    const size_t at = FirstDifference(want, sent);
    if (at != SIZE_MAX) {
      // Counted from 0, with the leading report ID as byte 0. When `sent` only runs on longer,
      // this is the length of `want`.
      message += "\n  first difference at byte " + std::to_string(at) + " of " +
                 std::to_string(want.size());
    }
  }
  return message;
}

std::string AsRecordedMessage(const Recording& recording) {
  // The outcome comes from the footer, so without one the message ends at the count, as in "(12
  // events)".
  return "the replay ended as recorded (" + std::to_string(recording.events.size()) + " events" +
         (recording.finished ? ", " + recording.outcome : std::string()) + ")";
}
