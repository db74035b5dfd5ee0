// The update command: the file read and checked, the receiver found and
// probed, the versions confirmed, and only then the switch to the boot
// loader, the write and the return (a ReceiverUpdate). Several receivers
// go to the update of several (cli_update_many.cpp), which runs the same
// flow for each.
#include <optional>

#include "app/cli_common.h"
#include "app/receiver_update.h"
#include "app/receivers.h"
#include "firmware/receiver_session.h"
#include "platform/console/console_terminal.h"
#include "platform/console/stop_signals.h"
#include "res/messages.h"
#include "ui/lang.h"

namespace {

// A single receiver's update on the terminal: the question, the bar and the
// wait on the error stream, the results on standard output, the reason
// once at the end.
class TerminalReport : public UpdateReport {
 public:
  TerminalReport(ConsoleTerminal& terminal, const CliEnvironment& env)
      : terminal_(terminal), env_(env) {}

  // A result goes to standard output; the terminal (questions, progress)
  // is on the error stream, and its bar's line is ended first.
  void Result(const std::string& line) override {
    terminal_.EndProgressLine();
    PrintTo(env_.out, line);
  }
  void Note(const std::string& line) override { terminal_.PrintLine(line); }
  void StopWarning(const std::string& line) override { terminal_.PrintLine(line); }
  void Step(ReceiverStep step) override {
    if (step == ReceiverStep::Switching) {
      terminal_.PrintLine(Tr("Switching the receiver to its boot loader..."));
    }
  }
  void Progress(int percent) override { terminal_.DrawProgress(percent); }
  void Succeeded() override {
    terminal_.EndProgressLine();
    PrintTo(env_.out, MessageText(FormatSuccessMessage(LangText(env_.ui_language, kTextUpgraded))));
  }
  void Ended(ReceiverResult, const std::string& reason) override {
    if (reason.empty()) return;
    terminal_.EndProgressLine();
    Fail(env_, reason);
  }

 private:
  ConsoleTerminal& terminal_;
  const CliEnvironment& env_;
};

// The version rules, then the question with both versions, as the dialog
// asks it. False when the update ended here.
bool ConfirmOne(ReceiverUpdate& update, ConsoleTerminal& terminal, const FirmwareImage& image,
                const CliEnvironment& env) {
  std::string note;
  if (const std::optional<std::string> refusal = update.VersionRefusal(&note)) {
    update.Refuse(*refusal, /*skipped=*/false, update.VersionRefusalCode());
    return false;
  }
  if (!note.empty()) terminal.PrintLine(note);
  // The dialog's words, the versions as the command line writes them
  // everywhere ("2.15 beta 3"; the dialog's box keeps its own "beta3").
  const uint32_t current = update.AppVersion();
  const std::string current_text =
      current == VERSION_NONE ? MessageText(LangText(env.ui_language, kTextVersionUnknown))
                              : VersionText(current);
  if (terminal.AskUpdate(MessageText(LangText(env.ui_language, kTextNewFirmware)) + " " +
                         VersionText(image.Header().version) + " " +
                         MessageText(LangText(env.ui_language, kTextCurrentIs)) + " " +
                         current_text)) {
    return true;
  }
  update.Decline();
  return false;
}

int UpdateOne(const CliOptions& options, const CliEnvironment& env, HidPlatform& platform,
              const std::string& port, const FirmwareImage& image) {
  ConsoleTerminal terminal(env.ask != nullptr ? env.ask : env.err, env.in,
                           env.ask != nullptr || env.interactive);
  terminal.SetAssumeYes(options.yes);
  // The terminal asked for its width is standard error's; the controlling
  // terminal in its place is not measured.
  if (env.ask == nullptr) terminal.SetColumns(env.columns);
  TerminalReport report(terminal, env);
  ReceiverUpdate update(options, env, platform, port, image, report);
  if (update.Prepare() && ConfirmOne(update, terminal, image, env)) {
    // From the answer on a signal no longer ends the program at once: the
    // update stops at its next safe point and says where it left the
    // receiver.
    StopSignals stops;
    update.ShareStops(&stops);
    update.Proceed();
  }
  return update.ExitCode();
}

}  // namespace

int RunUpdate(const CliOptions& options, HidPlatform& platform, const CliEnvironment& env) {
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
  if (!facts.error.empty()) return EndEarly(env, json, "bad-file", facts.error, kExitFailed);
  const FirmwareImage& image = facts.image;
  const FileVerdict verdict = image.Verdict();
  switch (verdict) {
    case FileVerdict::Ok: break;
    case FileVerdict::TooShortForHeader:
      return EndEarly(
          env, json, "bad-file",
          TrFormat("%s is too short for a firmware header", ShownName(options.file).c_str()),
          kExitFailed);
    case FileVerdict::UnsupportedType:
      return EndEarly(
          env, json, "unsupported-product",
          TrFormat("the firmware file is for product %s, which no supported receiver has",
                   Hex(image.Header().firmware_type).c_str()),
          kExitFailed, image.Version().ReportedWord());
    default:
      return EndEarly(env, json, "bad-file", DescribeFileVerdict(verdict), kExitFailed,
                      image.Version().ReportedWord());
  }
  // With --json standard output carries the JSON lines alone.
  if (!options.json) {
    PrintTo(env.out, TrFormat("Firmware file %s: version %s, for product %s",
                              ShownName(options.file).c_str(),
                              VersionText(image.Header().version).c_str(),
                              Hex(image.Header().firmware_type).c_str()));
  }
  if (options.all || options.ports.size() > 1) return RunUpdateMany(options, platform, env, facts);

  // With a port chosen the search sees that port's interfaces alone, in
  // both of the receiver's modes. Without one, taking the first of several
  // receivers could update the wrong one: refuse and name them.
  std::optional<PortFilteredHidPlatform> on_port;
  if (!options.port.empty()) {
    on_port.emplace(platform, options.port, env.port_of);
  } else if (const std::vector<ReceiverEntry> present = FindReceivers(platform, env.port_of);
             present.size() > 1) {
    EndEarly(env, options.json, "several-present",
             TrFormat("%s receivers are present; choose one with --port PORT, or all of them with --all:",
                      std::to_string(present.size()).c_str()),
             kExitFailed, image.Version().ReportedWord());
    for (const ReceiverEntry& r : present) {
      PrintTo(env.err, "  " + ShownName(r.node) +
                           TrFormat("  port %s", r.port.empty() ? Tr("(unknown)")
                                                                : ShownName(r.port).c_str()));
    }
    return kExitFailed;
  }
  if (options.json) return RunUpdateMany(options, platform, env, facts);
  HidPlatform& target = on_port ? static_cast<HidPlatform&>(*on_port) : platform;
  return UpdateOne(options, env, target, options.port, image);
}
