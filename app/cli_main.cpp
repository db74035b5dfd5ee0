// vantrel-update: the command-line front end on Linux (hidraw and udev).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.h"
#include "diag/trace.h"
#include "platform/console/console_terminal.h"
#include "platform/linux/access_check.h"
#include "platform/linux/linux_hid_platform.h"
#include "platform/linux/message_catalog.h"
#include "platform/linux/stderr_trace_sink.h"
#include "platform/linux/ui_language.h"
#include "platform/sim/sim_hid_bus.h"
#include "res/messages.h"

int main(int argc, char** argv) {
  // Messages follow the same language rule as the dialog's texts.
  const uint16_t ui_language = UserUiLanguageFromEnvironment();
  UseMessageCatalog(ui_language);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<CliOptions> options = ParseCommandLine(args, &error);
  if (!options) {
    std::fputs(TrFormat("vantrel-update: %s", error.c_str()).c_str(), stderr);
    std::fputs("\n", stderr);
    std::fputs(Tr("Try 'vantrel-update --help'."), stderr);
    std::fputs("\n", stderr);
    return kExitUsage;
  }
  switch (options->command) {
    case CliOptions::Command::Help:
      std::fputs(UsageText().c_str(), stdout);
      return kExitOk;
    case CliOptions::Command::Version:
      std::puts("vantrel-update " VU_VERSION);
      return kExitOk;
    default:
      break;
  }

  CliEnvironment env;
  // The questions and the bar are on standard error, so that standard
  // output may be redirected without hiding them.
  env.interactive = ConsoleTerminal::IsTerminal(stderr);
  env.in = ConsoleTerminal::IsTerminal(stdin) ? stdin : nullptr;
  env.ui_language = ui_language;
  if (!options->sim) {
    env.access_diagnosis = &ReceiverAccessDiagnosis;
    env.port_of = [](const std::u16string& path) { return HidrawPort(Utf16ToUtf8(path)); };
  } else {
    // The simulated receiver sits on a port of its own.
    env.port_of = [](const std::u16string&) { return std::string("sim"); };
  }

  StderrTraceSink trace_sink;
  if (options->trace) {
    SetTraceSink(&trace_sink);
    env.trace = &trace_sink;
  }

  if (options->command == CliOptions::Command::Info) {
    return RunInfo(options->file, env, options->json);
  }

  std::unique_ptr<HidPlatform> platform;
  if (options->sim) {
    auto bus = std::make_unique<SimHidBus>();
    // The simulation's logs are for tests; here they would only grow.
    bus->KeepLogs(false);
    bus->AddReceiver(SimReceiverConfig(*options));
    platform = std::move(bus);
  } else {
    platform = std::make_unique<LinuxHidPlatform>();
  }

  const int code = options->command == CliOptions::Command::List
                       ? RunList(*platform, env, options->json, options->port)
                       : RunUpdate(*options, *platform, env);
  SetTraceSink(nullptr);
  return code;
}
