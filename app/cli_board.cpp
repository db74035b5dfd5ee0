/*
 * Puts the state of a receiver's update into words and measures text in terminal columns, so that
 * a row can be kept to one line. CharsOf splits UTF-8 into characters and CharColumns gives each
 * its width; Columns adds the widths up and FitToColumns cuts where they run out. ShortenMiddle
 * counts bytes instead and therefore leaves text that is not ASCII alone.
 */
#include "app/cli_board.h"

namespace {

// The columns a character takes on a terminal: 2 for the wide scripts
// (CJK, Hangul, full-width forms), 1 otherwise.
int CharColumns(char32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                    (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

// Each character of `line` (UTF-8): its byte offset and its columns. A
// byte that starts no whole sequence counts as one character.
std::vector<std::pair<size_t, int>> CharsOf(const std::string& line) {
  std::vector<std::pair<size_t, int>> chars;
  for (size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    // The first byte tells the length of the sequence; a stray continuation byte counts as one
    // character.
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // Keeps the loop below from reading past the end when the line stops inside a sequence.
    if (i + len > line.size()) len = 1;
    // The mask strips the length bits: for E4 B8 AD, len is 3, E4 & 0F gives 4, and two shifts by
    // six make 0x4E2D.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    chars.emplace_back(i, CharColumns(c));
    i += len;
  }
  return chars;
}

}  // namespace

// These names go untranslated into the JSON lines as "stage", so programs may depend on them;
// wording for people belongs in StepText.
const char* StepName(ReceiverStep step) {
  switch (step) {
    case ReceiverStep::Searching: return "searching";
    case ReceiverStep::Ready: return "ready";
    case ReceiverStep::Switching: return "switching";
    case ReceiverStep::Preparing: return "preparing";
    case ReceiverStep::ZoneQuery: return "zone_query";
    case ReceiverStep::Erasing: return "erasing";
    case ReceiverStep::Writing: return "writing";
    case ReceiverStep::Finishing: return "finishing";
    case ReceiverStep::CrcCheck: return "crc_check";
    case ReceiverStep::Restarting: return "restarting";
    case ReceiverStep::Returning: return "returning";
  }
  return "";
}

std::string StepText(ReceiverStep step) {
  switch (step) {
    case ReceiverStep::Searching: return Tr("searching");
    case ReceiverStep::Ready: return Tr("ready");
    case ReceiverStep::Switching: return Tr("switching to its boot loader");
    case ReceiverStep::Preparing: return Tr("opening");
    case ReceiverStep::ZoneQuery: return Tr("asking its zone");
    case ReceiverStep::Erasing: return Tr("erasing");
    case ReceiverStep::Writing: return Tr("writing");
    case ReceiverStep::Finishing: return Tr("finishing");
    case ReceiverStep::CrcCheck: return Tr("checking the CRC");
    case ReceiverStep::Restarting: return Tr("restarting");
    case ReceiverStep::Returning: return Tr("waiting for its return");
  }
  return "";
}

std::string ResultText(ReceiverResult result) {
  switch (result) {
    // Empty because a running row shows its step instead.
    case ReceiverResult::Running: return "";
    case ReceiverResult::Succeeded: return Tr("updated");
    case ReceiverResult::Failed: return Tr("failed");
    case ReceiverResult::Skipped: return Tr("skipped");
    case ReceiverResult::Stopped: return Tr("stopped");
    case ReceiverResult::NotBack: return Tr("written, not back");
  }
  return "";
}

int Columns(const std::string& line) {
  int total = 0;
  for (const auto& c : CharsOf(line)) total += c.second;
  return total;
}

std::string FitToColumns(const std::string& line, int columns) {
  if (columns < 1) return line;
  int used = 0;
  for (const auto& c : CharsOf(line)) {
    used += c.second;
    // A wide character that would cross the edge is dropped whole: "a" and a CJK character in 2
    // columns leave "a".
    if (used > columns) return line.substr(0, c.first);
  }
  return line;
}

std::string ShortenMiddle(const std::string& text, size_t columns) {
  if (text.size() <= columns || columns < 5) return text;
  // Ports are ASCII (other bytes shown escaped); a translated label is kept.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return text;
  }
  // "usb-0000:00:14.0-3" in 16 columns: keep is 13, six from the start and seven from the end,
  // giving "usb-00...:14.0-3".
  const size_t keep = columns - 3;
  return text.substr(0, keep / 2) + "..." + text.substr(text.size() - (keep - keep / 2));
}
