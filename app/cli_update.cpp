// The update command: the file read and checked and the receivers chosen;
// then, for one receiver or several alike (cli_update_many.cpp), each found
// and probed, the versions confirmed, and only then the switch to the boot
// loader, the write and the return (a ReceiverUpdate each).
#include <optional>

#include "app/cli_common.h"
#include "app/receiver_update.h"
#include "app/receivers.h"
#include "res/messages.h"

int RunUpdate(const CliOptions& given, HidPlatform& platform, const CliEnvironment& env) {
  // A dry run asks nothing: the version rules decide as they do with --yes.
  CliOptions options = given;
  if (options.dry_run) options.yes = true;
  // Everything that needs no receiver is checked before it is touched, with
  // the rules the update applies again later: nothing here may leave a
  // receiver in its boot loader for a run that was bound to stop.
  // With --json each of these early ends still writes its summary line.
  const bool json = options.json;
  if (!options.yes && env.in == nullptr) {
    return EndEarly(
        env, json, "no-terminal",
        Tr("no terminal to confirm the versions on; give --yes to confirm without asking"),
        kExitUsage);
  }
  const FileFacts facts = ReadFacts(options.file);
  if (!facts.error.empty()) {
    return EndEarly(env, json, "bad-file", facts.error, kExitFailed, std::nullopt, "",
                    options.dry_run);
  }
  const FirmwareImage& image = facts.image;
  // A file pinned by its digest is this file or none: checked before the
  // header, so that no other check speaks for a file that is not the one.
  if (!options.sha256.empty() && options.sha256 != facts.sha256) {
    return EndEarly(env, json, "digest-mismatch",
                    TrFormat("the SHA-256 of %s is %s, not %s as --sha256 asks; no receiver "
                             "was touched",
                             ShownName(options.file).c_str(), facts.sha256.c_str(),
                             options.sha256.c_str()),
                    kExitFailed, image.Version().ReportedWord(), facts.sha256, options.dry_run);
  }
  const FileVerdict verdict = image.Verdict();
  switch (verdict) {
    case FileVerdict::Ok: break;
    case FileVerdict::TooShortForHeader:
      return EndEarly(
          env, json, "bad-file",
          TrFormat("%s is too short for a firmware header", ShownName(options.file).c_str()),
          kExitFailed, std::nullopt, facts.sha256, options.dry_run);
    case FileVerdict::UnsupportedType:
      return EndEarly(
          env, json, "unsupported-product",
          TrFormat("the firmware file is for product %s, which no supported receiver has",
                   Hex(image.Header().firmware_type).c_str()),
          kExitFailed, image.Version().ReportedWord(), facts.sha256, options.dry_run);
    default:
      return EndEarly(env, json, "bad-file", DescribeFileVerdict(verdict), kExitFailed,
                      image.Version().ReportedWord(), facts.sha256, options.dry_run);
  }
  // With --json standard output carries the JSON lines alone.
  if (!options.json) {
    PrintTo(env.out, TrFormat("Firmware file %s: version %s, for product %s",
                              ShownName(options.file).c_str(),
                              VersionText(image.Header().version).c_str(),
                              Hex(image.Header().firmware_type).c_str()));
  }
  if (options.all || options.ports.size() > 1) return RunUpdateMany(options, platform, env, facts, {});

  // With a port chosen the search sees that port's interfaces alone, in
  // both of the receiver's modes. Without one, taking the first of several
  // receivers could update the wrong one: refuse and name them.
  std::vector<ReceiverEntry> present;
  if (options.port.empty()) present = FindReceivers(platform, env.port_of);
  if (present.size() > 1) {
    EndEarly(env, options.json, "several-present",
             TrFormat("%s receivers are present; choose one with --port PORT, or all of them with --all:",
                      std::to_string(present.size()).c_str()),
             kExitFailed, image.Version().ReportedWord(), facts.sha256, options.dry_run);
    for (const ReceiverEntry& r : present) {
      PrintTo(env.err, "  " + ShownName(r.node) +
                           TrFormat("  port %s", r.port.empty() ? Tr("(unknown)")
                                                                : ShownName(r.port).c_str()));
    }
    return kExitFailed;
  }
  return RunUpdateMany(options, platform, env, facts, present);
}
