// update.exe: the updater's dialog on Windows, the program a Windows user
// downloads and starts. It needs no arguments. It takes --record FILE (told
// in a message box when the file cannot be made), and the simulated-receiver
// options of the other front ends (--sim, ...) for demos and tests only;
// anything else on the command line is ignored. The arguments are read as
// Windows holds them, so a path with any character in it works.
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
#include "platform/win32/win32_arguments.h"
#include "platform/win32/win32_hid_platform.h"
#include "platform/win32/win32_inhibitor.h"
#include "platform/win32/win32_toolkit.h"
#include "platform/win32/win32_update_locks.h"

int main() {
  DebugOutputTraceSink sink;
  SetTraceSink(&sink);

  const std::vector<std::string> args = Win32Arguments();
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
    // Asked for and not to be had: said before anything is touched, and
    // nothing runs, as the command line does.
    std::string error;
    recorder = RecordingHidPlatform::ToFile(*platform, record, header, &error);
    if (!recorder) {
      ShowProgramMessage("cannot write the recording given to --record: " + error);
      SetTraceSink(nullptr);
      return 2;
    }
  }
  DialogRecordingEnd end;
  end.outcome = DescribeUpdateOutcome(UpdateOutcome::NotRun);
  theApp.InitInstance(toolkit, recorder ? static_cast<HidPlatform&>(*recorder) : *platform,
                      locking, [&](CUpdateDlg& dlg) { end = DialogRecordingEndOf(dlg); });
  // One that could not be written whole leaves the update's status as it
  // is: the file says how far it got.
  if (recorder &&
      !recorder->Finish(end.outcome, end.exit_status, end.firmware_header, end.firmware_sha256)) {
    ShowProgramMessage("the recording could not be written whole (" + recorder->Problem() + ")");
  }
  SetTraceSink(nullptr);
  // Nothing reads the exit status of a program started from the desktop;
  // a script that starts it learns how the update ended.
  return end.exit_status;
}
