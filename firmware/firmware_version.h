// A firmware version word, as a file's header and a receiver in application
// mode carry it: bits 0-15 the version in hundredths, bits 16-31 the beta
// number. A receiver's bit 31 is not part of its version: the word it
// reports is read through OfReceiver, and what a receiver running a file
// reports is the file's ReportedWord. VERSION_NONE is the version of a
// receiver seen only in its boot loader. Its texts never follow the
// user's locale: "2.15" is "2.15" under every LC_NUMERIC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "firmware/device_state.h"

class FirmwareVersion {
 public:
  explicit constexpr FirmwareVersion(uint32_t word) : word_(word) {}
  // The version in a receiver's application-mode answer.
  static constexpr FirmwareVersion OfReceiver(uint32_t word) {
    return FirmwareVersion(word & 0x7FFFFFFF);
  }

  constexpr bool Known() const { return word_ != VERSION_NONE; }
  constexpr uint32_t Word() const { return word_; }
  // The word a receiver running this version reports.
  constexpr uint32_t ReportedWord() const { return OfReceiver(word_).Word(); }
  constexpr uint32_t Hundredths() const { return word_ & 0xFFFF; }
  // 0 for a release.
  constexpr uint32_t Beta() const { return word_ >> 16; }

  // "2.15", "2.15 beta 3": how the command line and its JSON write it.
  std::string Text() const;
  // "2.15", "2.15 beta3": how the dialog's confirmation writes it.
  std::string CompactText() const;

  // Negative, 0 or positive as this is older than, the same as or newer
  // than `other`, as receivers report them: by the number, and for the
  // same number a release after its betas, a later beta after an earlier
  // one.
  int Compare(FirmwareVersion other) const;

 private:
  uint32_t word_;
};

// FirmwareVersion(word).Text(), for the many places that hold the word.
std::string VersionText(uint32_t word);

// The version rules before a receiver is written: what the command line's
// --yes, --allow-older, --allow-reinstall and --all make of the file's
// version beside the receiver's.
struct VersionRules {
  bool assume_yes = false;  // no question will be asked
  bool allow_older = false;
  bool allow_reinstall = false;
  bool all = false;  // every receiver present: one already up to date is skipped
};

enum class VersionDecision {
  Write,         // newer, or the receiver's version is not known
  WriteOlder,    // older, allowed or left to the question: said beside it
  WriteSame,     // the same, allowed or left to the question: said beside it
  RefuseOlder,   // older, with no question and not allowed
  RefuseSame,    // the same, with no question and not allowed
  SkipUpToDate,  // as RefuseSame with every receiver asked for: skipped
};
// `device`: the receiver's version, nullopt when it was found in its boot
// loader (which cannot tell it).
VersionDecision DecideVersion(FirmwareVersion file, std::optional<FirmwareVersion> device,
                              const VersionRules& rules);
