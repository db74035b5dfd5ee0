// vantrel-update: the command-line front end on Linux (hidraw and udev).
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "app/cli_common.h"
#include "diag/trace.h"
#include "platform/console/console_terminal.h"
#include "platform/console/locale_output.h"
#include "platform/console/stop_signals.h"
#include "platform/linux/file_update_locks.h"
#include "platform/linux/access_check.h"
#include "platform/linux/linux_hid_platform.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/message_catalog.h"
#include "platform/linux/standard_descriptors.h"
#include "platform/linux/ui_language.h"
#include "platform/sim/sim_hid_bus.h"
#include "res/messages.h"

int main(int argc, char** argv) {
  // Nothing opened here may take the number of a closed standard stream.
  if (!OpenStandardDescriptors()) return kExitFailed;
  IgnoreClosedPipes();
  // Messages follow the same language rule as the dialog's texts.
  const uint16_t ui_language = UserUiLanguageFromEnvironment();
  UseMessageCatalog(ui_language);
  // What the user reads, in the locale's character set. JSON stays UTF-8,
  // as its readers expect whatever the locale.
  const std::string codeset = EnvironmentCodeset();
  LocaleOutput out(stdout, codeset);
  LocaleOutput err(stderr, codeset);
  // Names the user gave are in the same character set: read as such, they
  // show as typed once the output converts them back.
  std::optional<LocaleReader> name_reader;
  if (!PassesUtf8Unchanged(codeset)) name_reader.emplace(codeset);
  if (name_reader && name_reader->Valid()) {
    ReadNamesWith([&name_reader](std::string_view bytes,
                                 const std::function<std::string(unsigned char)>& invalid) {
      return name_reader->ToUtf8(bytes, invalid);
    });
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<CliOptions> options = ParseCommandLine(args, &error);
  if (!options) {
    std::fputs(TrFormat("vantrel-update: %s", error.c_str()).c_str(), err.Stream());
    std::fputs("\n", err.Stream());
    std::fputs(Tr("Try 'vantrel-update --help'."), err.Stream());
    std::fputs("\n", err.Stream());
    // A script that asked for JSON still gets its summary line.
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
      RunEnd end;
      end.code = "usage";
      end.reason = error;
      end.exit_status = kExitUsage;
      PrintTo(stdout, JsonText(SummaryJson(end, nlohmann::ordered_json::array(), std::nullopt)));
    }
    return kExitUsage;
  }
  // Output that could not be written (a closed pipe, a full disk) turns a
  // success into its own status, for every command: the caller did not get
  // what it asked for.
  const auto finished = [&](int code) {
    const bool out_lost = std::fflush(out.Stream()) != 0 || std::fflush(stdout) != 0 ||
                          std::ferror(out.Stream()) != 0 || std::ferror(stdout) != 0;
    const bool err_lost = std::fflush(err.Stream()) != 0 || std::fflush(stderr) != 0 ||
                          std::ferror(err.Stream()) != 0 || std::ferror(stderr) != 0;
    if ((out_lost || err_lost) && (code == kExitOk || code == kExitNotBack)) {
      return kExitOutputLost;
    }
    return code;
  };
  switch (options->command) {
    case CliOptions::Command::Help:
      std::fputs(UsageText().c_str(), out.Stream());
      return finished(kExitOk);
    case CliOptions::Command::Version:
      std::fputs("vantrel-update " VU_VERSION "\n", out.Stream());
      return finished(kExitOk);
    default:
      break;
  }

  CliEnvironment env;
  env.out = options->json ? stdout : out.Stream();
  env.err = err.Stream();
  // The questions and the bar are on standard error, so that standard
  // output may be redirected without hiding them.
  env.interactive = ConsoleTerminal::IsTerminal(stderr);
  env.columns = [] { return ConsoleTerminal::Columns(stderr); };
  env.in = ConsoleTerminal::IsTerminal(stdin) ? stdin : nullptr;
  env.ui_language = ui_language;
  // Standard error sent to a file while a person types the answers: the
  // question goes to the controlling terminal instead of into the file.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> tty(nullptr, &std::fclose);
  std::optional<LocaleOutput> tty_out;
  if (env.in != nullptr && !env.interactive && !options->yes &&
      options->command == CliOptions::Command::Update) {
    tty.reset(std::fopen("/dev/tty", "w"));
    if (tty != nullptr) {
      tty_out.emplace(tty.get(), codeset);
      env.ask = tty_out->Stream();
    }
  }
  // A simulated or replayed receiver is this process's alone; a real one
  // is locked against every other updater on the machine. Simulated
  // receivers meet other processes' updaters too where a lock folder is
  // named ($VANTREL_LOCK_DIR): two programs then stand for two updaters of
  // one receiver.
  ProcessUpdateLocks sim_locks;
  FileUpdateLocks file_locks("", options->no_shared_lock);
  const bool shared_sim_locks = options->sim && std::getenv("VANTREL_LOCK_DIR") != nullptr;
  env.locks = (options->sim && !shared_sim_locks) || !options->replay.empty()
                  ? static_cast<UpdateLocks*>(&sim_locks)
                  : &file_locks;
  if (!options->replay.empty()) {
    // A replay asks nothing of this machine's devices: ports are not known.
  } else if (!options->sim) {
    env.access_diagnosis = &ReceiverAccessDiagnosis;
    env.access_advice = &ReceiverAccessAdvice;
    env.port_of = [](const std::u16string& path) { return HidrawPort(Utf16ToUtf8(path)); };
  } else {
    // The simulated receiver sits on a port of its own.
    env.port_of = [](const std::u16string&) { return std::string("sim"); };
  }

  // The machine stays awake and up while a receiver is written, the
  // simulated one too: its writes are the real ones' rehearsal.
  LogindInhibitor inhibitor("vantrel-update");
  env.inhibitor = &inhibitor;

  StreamTraceSink trace_sink(err.Stream());
  if (options->trace) {
    SetTraceSink(&trace_sink);
    env.trace = &trace_sink;
  }

  if (options->command == CliOptions::Command::Info) {
    return finished(RunInfo(options->file, env, options->json));
  }
  if (options->command == CliOptions::Command::ReplayInfo) {
    return finished(RunReplayInfo(options->file, env));
  }

  RecordReplay record_replay;
  std::string record_error;
  if (!options->replay.empty() && !record_replay.LoadReplay(*options, &record_error)) {
    Fail(env, record_error);
    return kExitFailed;
  }
  std::unique_ptr<HidPlatform> platform;
  if (record_replay.Replaying()) {
    // Replaced by the replay below; no receiver is touched.
  } else if (options->sim) {
    auto bus = std::make_unique<SimHidBus>();
    // The simulation's logs are for tests; here they would only grow.
    bus->KeepLogs(false);
    bus->AddReceiver(SimReceiverConfig(*options));
    platform = std::move(bus);
  } else {
    platform = std::make_unique<LinuxHidPlatform>();
  }

  if (!options->record.empty()) {
    RecordingHeader header;
    header.program = "vantrel-update";
    header.version = VU_VERSION;
    header.backend = options->sim ? "sim" : "hidraw";
    header.language = Hex(ui_language, 4);
    if (!record_replay.StartRecording(*options, *platform, header,
                                      options->command == CliOptions::Command::Update
                                          ? options->file
                                          : std::string(),
                                      &record_error)) {
      return EndEarly(env, options->json && options->command == CliOptions::Command::Update,
                      "recording-refused", record_error, kExitFailed);
    }
    // The summary is the last line: the recording ends before it, so that
    // it can say whether the recording was written whole.
    SetSummaryRecording([&record_replay](int status) {
      return RecordingEndName(record_replay.EndRecording(OutcomeOfExitStatus(status), status));
    });
  }
  HidPlatform& used = record_replay.Platform(platform.get());
  // The summary is written last, with the status the program leaves with.
  PendingSummary summary;
  env.summary = &summary;
  int code = options->command == CliOptions::Command::List
                 ? RunList(used, env, options->json, options->port)
                 : RunUpdate(*options, used, env);
  SetSummaryRecording(nullptr);
  code = record_replay.Finish(code, OutcomeOfExitStatus(code), env.err, "vantrel-update");
  SetTraceSink(nullptr);
  code = finished(code);
  summary.Write(stdout, code);
  return finished(code);
}
