/*
 * Turns version words into text, orders them and decides whether a file may replace what a
 * receiver runs. DecideVersion relies on Compare, and both text forms share WithBeta.
 */
#include "firmware/firmware_version.h"

#include <charconv>

namespace {

void AppendNumber(std::string& text, uint32_t value) {
  char buf[16];
  // to_chars ignores the locale and writes no terminator, so the end pointer bounds the text.
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  text.append(buf, end);
}

std::string WithBeta(uint32_t hundredths, uint32_t beta, const char* beta_sep) {
  std::string text;
  AppendNumber(text, hundredths / 100);
  text += '.';
  // Both decimals are written singly to keep a leading zero: 205 becomes "2.05".
  text += static_cast<char>('0' + hundredths % 100 / 10);
  text += static_cast<char>('0' + hundredths % 10);
  if (beta != 0) {
    text += beta_sep;
    AppendNumber(text, beta);
  }
  return text;
}

}  // namespace

std::string FirmwareVersion::Text() const { return WithBeta(Hundredths(), Beta(), " beta "); }

std::string FirmwareVersion::CompactText() const {
  return WithBeta(Hundredths(), Beta(), " beta");
}

int FirmwareVersion::Compare(FirmwareVersion other) const {
  const auto key = [](FirmwareVersion v) {
    const FirmwareVersion r = OfReceiver(v.Word());
    // A release ranks as beta 0xFFFF, above any real beta, which is at most 0x7FFF once bit 31 is
    // cleared. So 2.15 beta 3 < 2.15 < 2.16 beta 1.
    return (uint64_t{r.Hundredths()} << 16) | (r.Beta() == 0 ? 0xFFFF : r.Beta());
  };
  const uint64_t a = key(*this), b = key(other);
  return a < b ? -1 : a > b ? 1 : 0;
}

std::string VersionText(uint32_t word) { return FirmwareVersion(word).Text(); }

VersionDecision DecideVersion(FirmwareVersion file, std::optional<FirmwareVersion> device,
                              const VersionRules& rules) {
  // Only a version read in application mode can be compared.
  if (!device) return VersionDecision::Write;
  const int order = file.Compare(*device);
  if (order > 0) return VersionDecision::Write;
  if (order < 0) {
    // Without assume_yes the user is still asked, so the write is not refused here.
    const bool allowed = !rules.assume_yes || rules.allow_older;
    return allowed ? VersionDecision::WriteOlder : VersionDecision::RefuseOlder;
  }
  if (!rules.assume_yes || rules.allow_reinstall) return VersionDecision::WriteSame;
  return rules.all ? VersionDecision::SkipUpToDate : VersionDecision::RefuseSame;
}
