// The dialog's scenarios (dialog_scenarios.h) as one JSON document, for the
// web page's driver (tests/web/web_test.mjs): the rows the page plays, and
// the texts of both banks that its record is told apart by.
#include <cstdio>
#include <string>

#include "common/dialog_scenarios.h"

namespace {

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays UTF-8 in the document.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because as a negative char a UTF-8 byte would pass the test below 0x20 and be
  // escaped as a control character.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One bank's texts as an object; the hints are keyed by their HintName, the same word the rows'
// records and AwaitHint steps use.
std::string Texts(uint16_t language) {
  std::string out = "{\"hints\": {";
  // The same offsets HintRecord compares whole; kTextBusy, which it matches only up to its '%', is
  // not among them.
  const int hints[] = {kTextHint, kTextInBootLoader, kTextStoppedReplug, kTextStoppedRetry,
                       kTextClosesAfterUpdate, kTextNoAccess, kTextWriting, kTextBackInBootLoader,
                       kTextIgnoredRestart};
  for (size_t i = 0; i < std::size(hints); ++i) {
    out += (i > 0 ? ", " : "") + Quoted(HintName(hints[i])) + ": " +
           Quoted(ScenarioUtf8(ScenarioText(language, hints[i])));
  }
  const auto text = [&](int offset) { return Quoted(ScenarioUtf8(ScenarioText(language, offset))); };
  return out + "}, \"new\": " + text(kTextNewFirmware) + ", \"current\": " + text(kTextCurrentIs) +
         ", \"unknown\": " + text(kTextVersionUnknown) + ", \"success\": " +
         Quoted(ScenarioUtf8(FormatSuccessMessage(ScenarioText(language, kTextUpgraded)))) +
         ", \"stop\": " + text(kTextStopQuestion) + "}";
}

}  // namespace

int main() {
  // Numbers go out in decimal, as JSON has no hexadecimal: the region 0x3000 is printed as 12288.
  std::string out = "{\"region\": " + std::to_string(kScenarioRegion) + ",\n \"texts\": {\"en-US\": " +
                    Texts(kLangEnglishUs) + ",\n  \"zh-CN\": " + Texts(kLangChinesePrc) +
                    "},\n \"rows\": [";
  bool first = true;
  for (const DialogScenario& row : ScenariosFor(kWeb)) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    // A row's fault, short_waits and verified are not printed. The rows marked kWeb set neither of
    // the first two; one that did would reach the page without them.
    out += "{\"name\": " + Quoted(row.name) +
           ", \"boot\": " + (row.start == ReceiverMode::Boot ? "true" : "false") +
           ", \"fileType\": " + std::to_string(row.file_type) + ", \"steps\": [";
    for (size_t i = 0; i < row.steps.size(); ++i) {
      out += (i > 0 ? ", " : "") + std::string("{\"act\": ") + Quoted(ActName(row.steps[i].act));
      // Only AwaitHint carries a hint; in other steps the field is just its default 0.
      if (row.steps[i].act == Act::AwaitHint) out += ", \"hint\": " + Quoted(HintName(row.steps[i].hint));
      out += "}";
    }
    out += "], \"record\": [";
    for (size_t i = 0; i < row.record.size(); ++i) out += (i > 0 ? ", " : "") + Quoted(row.record[i]);
    out += "], \"boot_at_end\": " + std::string(row.mode == ReceiverMode::Boot ? "true" : "false") +
           ", \"erases\": " + std::to_string(row.erases) + "}";
  }
  out += "\n]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
