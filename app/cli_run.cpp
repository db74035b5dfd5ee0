#include "app/cli_run.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app/cli.h"
#include "app/cli_common.h"
#include "app/record_replay.h"
#include "diag/trace.h"
#include "platform/console/console_terminal.h"
#include "platform/sim/sim_hid_bus.h"
#include "res/messages.h"

int RunCommandLine(const std::vector<std::string>& args, const CliSystem& system) {
  std::string error;
  const std::optional<CliOptions> options = ParseCommandLine(args, &error);
  if (!options) {
    std::fputs(TrFormat("vantrel-update: %s", error.c_str()).c_str(), system.err);
    std::fputs("\n", system.err);
    std::fputs(Tr("Try 'vantrel-update --help'."), system.err);
    std::fputs("\n", system.err);
    // A script that asked for JSON still gets its summary line.
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
      RunEnd end;
      end.code = "usage";
      end.reason = error;
      end.exit_status = kExitUsage;
      PrintTo(system.json,
              JsonText(SummaryJson(end, nlohmann::ordered_json::array(), std::nullopt)));
    }
    return kExitUsage;
  }
  // Output that could not be written (a closed pipe, a full disk) turns a
  // success into its own status, for every command: the caller did not get
  // what it asked for.
  const auto lost = [](std::FILE* a, std::FILE* b) {
    return std::fflush(a) != 0 || std::fflush(b) != 0 || std::ferror(a) != 0 ||
           std::ferror(b) != 0;
  };
  const auto finished = [&](int code) {
    const bool out_lost = lost(system.out, system.json) || lost(stdout, stdout);
    const bool err_lost = lost(system.err, stderr);
    if ((out_lost || err_lost) && (code == kExitOk || code == kExitNotBack)) {
      return kExitOutputLost;
    }
    return code;
  };
  switch (options->command) {
    case CliOptions::Command::Help:
      std::fputs((UsageText() + system.help_notes).c_str(), system.out);
      return finished(kExitOk);
    case CliOptions::Command::Version:
      std::fputs("vantrel-update " VU_VERSION "\n", system.out);
      return finished(kExitOk);
    default:
      break;
  }

  CliEnvironment env;
  env.out = options->json ? system.json : system.out;
  env.err = system.err;
  // The questions and the bar are on standard error, so that standard
  // output may be redirected without hiding them.
  env.interactive = system.is_terminal(stderr);
  env.columns = system.columns;
  env.in = system.is_terminal(stdin) ? stdin : nullptr;
  env.ui_language = system.ui_language;
  // Standard error sent to a file while a person types the answers: the
  // question goes to the terminal instead of into the file.
  if (env.in != nullptr && !env.interactive && !options->yes &&
      options->command == CliOptions::Command::Update && system.question_terminal) {
    env.ask = system.question_terminal();
  }
  // A simulated or replayed receiver is this process's alone; a real one
  // is locked against every other updater on the machine. Simulated
  // receivers meet other processes' updaters too where a lock folder is
  // named ($VANTREL_LOCK_DIR): two programs then stand for two updaters of
  // one receiver.
  ProcessUpdateLocks sim_locks;
  const bool shared_sim_locks = options->sim && std::getenv("VANTREL_LOCK_DIR") != nullptr;
  std::unique_ptr<UpdateLocks> real_locks;
  if ((options->sim && !shared_sim_locks) || !options->replay.empty()) {
    env.locks = &sim_locks;
  } else {
    real_locks = system.real_locks(options->no_shared_lock);
    env.locks = real_locks.get();
  }
  if (!options->replay.empty()) {
    // A replay asks nothing of this machine's devices: ports are not known.
  } else if (!options->sim) {
    env.access_diagnosis = system.access_diagnosis;
    env.access_advice = system.access_advice;
    env.port_of = system.real_port_of;
  } else {
    // The simulated receiver sits on a port of its own.
    env.port_of = [](const std::u16string&) { return std::string("sim"); };
  }

  // The machine stays awake and up while a receiver is written, the
  // simulated one too: its writes are the real ones' rehearsal.
  env.inhibitor = system.inhibitor;

  StreamTraceSink trace_sink(system.err);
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
    platform = system.real_platform();
  }

  if (!options->record.empty()) {
    RecordingHeader header;
    header.program = "vantrel-update";
    header.version = VU_VERSION;
    header.backend = options->sim ? "sim" : system.backend;
    header.language = Hex(system.ui_language, 4);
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
  summary.Write(system.json, code);
  return finished(code);
}
