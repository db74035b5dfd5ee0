// A recording as platform/record/ writes it, read back: its header, its
// events in order and its footer. Reading refuses anything it does not know
// (a field, a type, a newer format) with the line it found it on, so a
// damaged file never replays as something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid_platform.h"

struct RecordedEvent {
  enum class Type { Snapshot, Open, Attributes, Close, Write, Read, Denied, Change, ErrorText };
  Type type = Type::Snapshot;
  uint32_t n = 0;     // the event's number, from 1
  double t = 0;       // milliseconds from the start
  uint32_t line = 0;  // its line in the file
  // snapshot: the interface paths (failed: none could be taken); denied:
  // every interface denied.
  std::vector<std::string> paths;
  bool failed = false;
  // open, denied: the path (denied: the first); open: the access asked for.
  std::string path;
  uint32_t access = 0;
  // open: the handle's number (0: it could not be opened); the others: the
  // handle they used.
  uint32_t handle = 0;
  // attributes, write: whether they succeeded.
  bool ok = false;
  HidAttributes attributes;
  // write: the output report; read: the input report (result kReadOk).
  std::vector<uint8_t> report;
  // write, read: what the system said when it failed; error_text: what
  // the program was told when it asked.
  std::string error;
  // read: the time-out asked for, the time it took and its result.
  uint32_t timeout_ms = 0;
  double waited_ms = 0;
  uint32_t result = kReadOk;
  // denied: the IDs asked about.
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  // change: the event as the front end was given it.
  uint32_t code = 0;
  uint64_t data = 0;
};

struct Recording {
  int format = 0;
  std::string program, version, platform, backend, language, date;
  // The firmware file, from the header or (chosen in the dialog) the
  // footer: its header in hexadecimal and its SHA-256; empty when not known.
  std::string firmware_header;
  std::string firmware_sha256;
  std::vector<RecordedEvent> events;
  // The footer; absent when the program never finished the recording.
  bool finished = false;
  double end_t = 0;
  std::string outcome;
  int exit_status = 0;
  // Read as cut (see ParseRecording): the line, from 1, that the file ends
  // inside of, and was left out; 0 when it ends with a whole line.
  uint32_t cut_at_line = 0;
};

// Reads a recording; on failure returns nullopt and sets `error` to a
// message that names the line ("line 12: ..."). With `accept_cut`, a file
// that ends inside a line (a program killed, or a full disk) is read up to
// its last whole line, and `cut_at_line` says where it was cut.
std::optional<Recording> ParseRecording(const std::string& text, std::string* error,
                                        bool accept_cut = false);

// The largest recording read: a 64 KiB update's is about 2 MiB, so this
// holds any real one, and a file of any other size cannot take the memory.
inline constexpr uint64_t kMaxRecordingBytes = 64ull << 20;
// Reads the recording file `path` whole, refusing what is not a regular
// file or is larger than kMaxRecordingBytes (never reading more than that);
// false with `error` saying which.
bool ReadRecordingFile(const std::string& path, std::string* text, std::string* error);

// The update's step an output report belongs to, from its command:
// "switching", "probing", "zone_query", "erasing", "writing block N" (N:
// `block`, counted from 1), "finishing", "crc_check", "restarting" or
// "unknown command 0xNNNN".
std::string StepOfReport(const std::vector<uint8_t>& report, uint32_t block);
// The command of an output report (0 when it is too short to hold one).
uint16_t CommandOfReport(const std::vector<uint8_t>& report);

// Bytes as hexadecimal pairs separated by blanks, for messages; at most
// `limit` bytes, then "..." (the default holds a whole block report).
std::string SpacedHex(const std::vector<uint8_t>& bytes, size_t limit = 80);

// The first byte at which two reports differ (the shorter one's size when
// it begins the other); SIZE_MAX when they are the same.
size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// How every player of a recording tells its first difference, in several
// lines: the event number and line, the step of the update, the expected
// and the sent report, and the first byte that differs. `expected_index`
// is the recorded output report that was due (events.size(): none was);
// `sent` what came instead (empty: nothing more); `blocks` the block writes
// matched before it.
std::string DifferenceMessage(const Recording& recording, size_t expected_index,
                              const std::vector<uint8_t>& sent, uint32_t blocks);
// And how it tells a play that ended as recorded.
std::string AsRecordedMessage(const Recording& recording);
