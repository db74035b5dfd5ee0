// update.exe: the updater's dialog on Windows, the program a Windows user
// downloads and starts. It reads no arguments; the simulated-receiver
// options of the other front ends (--sim, ...) are taken for demos and
// tests only, and anything else on the command line is ignored.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/dialog_recording.h"
#include "app/sim_options.h"
#include "app/update.h"
#include "platform/record/recording_hid_platform.h"
#include "platform/sim/sim_hid_bus.h"
#include "platform/win32/debug_output_trace_sink.h"
#include "platform/win32/win32_hid_platform.h"
#include "platform/win32/win32_inhibitor.h"
#include "platform/win32/win32_toolkit.h"
#include "platform/win32/win32_update_locks.h"

int main(int argc, char** argv) {
  DebugOutputTraceSink sink;
  SetTraceSink(&sink);

  const std::vector<std::string> args(argv + 1, argv + argc);
  SimOptions sim;
  std::string record;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--record" && i + 1 < args.size()) {
      record = args[++i];
      continue;
    }
    if (args[i].rfind("--record=", 0) == 0) {
      record = args[i].substr(9);
      continue;
    }
    std::string error;
    ParseSimOption(args, i, &sim, &error);
  }

  Win32Toolkit toolkit;
  // Neither sleep nor a shutdown cuts a write short.
  Win32Inhibitor inhibitor;
  toolkit.SetWriteInhibitor(&inhibitor);
  std::unique_ptr<HidPlatform> platform;
  // A real receiver is locked against every other updater of the machine,
  // by its USB port (one lock for every receiver where the port cannot be
  // read).
  Win32UpdateLocks locks;
  UpdateLocking locking;
  if (sim.sim) {
    auto bus = std::make_unique<SimHidBus>();
    bus->AddReceiver(SimReceiverConfig(sim));
    platform = std::move(bus);
  } else {
    platform = std::make_unique<Win32HidPlatform>();
    locking.locks = &locks;
    locking.key_of = &Win32UpdateLocks::PortOf;
  }
  // The recorder alone: the Windows program replays nothing, and stays small.
  std::unique_ptr<RecordingHidPlatform> recorder;
  if (!record.empty()) {
    RecordingHeader header;
    header.program = "update.exe";
    header.version = VU_VERSION;
    header.backend = sim.sim ? "sim" : "win32";
    char language[8];
    std::snprintf(language, sizeof language, "0x%04X", toolkit.UserDefaultUILanguage());
    header.language = language;
    // A recording that cannot be written leaves the update as it is: a
    // program without a console has nowhere to say so.
    std::string error;
    recorder = RecordingHidPlatform::ToFile(*platform, record, header, &error);
  }
  DialogRecordingEnd end;
  end.outcome = DescribeUpdateOutcome(UpdateOutcome::NotRun);
  theApp.InitInstance(toolkit, recorder ? static_cast<HidPlatform&>(*recorder) : *platform,
                      locking, [&](CUpdateDlg& dlg) { end = DialogRecordingEndOf(dlg); });
  if (recorder) {
    recorder->Finish(end.outcome, end.exit_status, end.firmware_header, end.firmware_sha256);
  }
  SetTraceSink(nullptr);
  // Nothing reads the exit status of a program started from the desktop;
  // a script that starts it learns how the update ended.
  return end.exit_status;
}
