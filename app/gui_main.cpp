// vantrel-update-gui: the updater's dialog on Qt, the program a Linux user
// starts from the desktop. It takes no arguments of its own; the
// simulated-receiver options exist for demos and tests only.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>

#include "app/cli.h"
#include "app/dialog_recording.h"
#include "app/record_replay.h"
#include "app/sim_options.h"
#include "app/update.h"
#include "diag/trace.h"
#include "platform/linux/file_update_locks.h"
#include "platform/linux/linux_hid_platform.h"
#include "platform/linux/message_catalog.h"
#include "platform/linux/standard_descriptors.h"
#include "platform/linux/ui_language.h"
#include "platform/qt/qt_end_signals.h"
#include "platform/qt/qt_logind_inhibitor.h"
#include "platform/qt/qt_toolkit.h"
#include "platform/sim/sim_hid_bus.h"
#include "res/messages.h"

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether Qt has somewhere to show the dialog: a display, or a platform the
// user chose. Without one Qt would abort the process.
bool HasDisplay() {
  return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing opened here may take the number of a closed standard stream.
  if (!OpenStandardDescriptors()) return kExitFailed;
  // The arguments are read before the toolkit starts, by the command line's
  // rules and in its language, so that a usage error, --help and --version
  // need no display. Qt's own options are not taken: its environment
  // variables do the same.
  UseMessageCatalog(UserUiLanguageFromEnvironment());
  std::string error;
  const std::optional<DesktopOptions> options =
      ParseDesktopCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) {
    std::fputs(TrFormat("vantrel-update-gui: %s", error.c_str()).c_str(), stderr);
    std::fputs("\n", stderr);
    std::fputs(Tr("Try 'vantrel-update-gui --help'."), stderr);
    std::fputs("\n", stderr);
    return kExitUsage;
  }
  if (options->help) {
    std::fputs(DesktopUsageText().c_str(), stdout);
    return kExitOk;
  }
  if (options->version) {
    std::puts("vantrel-update-gui " VU_VERSION);
    return kExitOk;
  }
  // A recording that cannot be replayed is said before any window opens.
  RecordReplay record_replay;
  std::string record_error;
  if (!options->replay.empty() && !record_replay.LoadReplay(*options, &record_error)) {
    std::fputs(TrFormat("vantrel-update-gui: %s", record_error.c_str()).c_str(), stderr);
    std::fputs("\n", stderr);
    return kExitFailed;
  }
  if (!HasDisplay()) {
    std::fputs(Tr("vantrel-update-gui: no display to show the dialog on (neither DISPLAY nor "
                  "WAYLAND_DISPLAY is set); on a terminal use vantrel-update"),
               stderr);
    std::fputs("\n", stderr);
    return kExitFailed;
  }

  // Qt would take its own options out of argv; it is given none.
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  QApplication::setApplicationName(QStringLiteral("vantrel-update-gui"));
  QApplication::setApplicationVersion(QStringLiteral(VU_VERSION));
  // Lets the desktop match the window to its .desktop entry and icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("vantrel-update-gui"));
  const SimOptions& sim = *options;

  QtToolkit toolkit(&UserUiLanguageFromEnvironment);
  // A logout or a shutdown during the write stops it after its block, and
  // the window says where the receiver waits; nor does the machine sleep
  // or shut down meanwhile.
  QtEndSignals end_signals(toolkit);
  QtLogindInhibitor inhibitor("vantrel-update-gui");
  toolkit.SetWriteInhibitor(&inhibitor);

  std::unique_ptr<HidPlatform> platform;
  // A real receiver is locked against every other updater on the machine,
  // by its port; a simulated one is this process's alone.
  FileUpdateLocks file_locks;
  UpdateLocking locking;
  if (record_replay.Replaying()) {
    // Replaced by the replay below; no receiver is touched.
  } else if (sim.sim) {
    auto bus = std::make_unique<SimHidBus>();
    // The simulation's logs are for tests; here they would only grow.
    bus->KeepLogs(false);
    bus->AddReceiver(SimReceiverConfig(sim));
    platform = std::move(bus);
  } else {
    platform = std::make_unique<LinuxHidPlatform>();
    locking.locks = &file_locks;
    locking.key_of = [](const std::u16string& path) { return HidrawPort(Utf16ToUtf8(path)); };
  }
  if (!options->record.empty()) {
    RecordingHeader header;
    header.program = "vantrel-update-gui";
    header.version = VU_VERSION;
    header.backend = sim.sim ? "sim" : "hidraw";
    char language[8];
    std::snprintf(language, sizeof language, "0x%04X", UserUiLanguageFromEnvironment());
    header.language = language;
    // The file is chosen in the dialog, after the recording has begun.
    if (!record_replay.StartRecording(*options, *platform, header, "", &record_error)) {
      std::fputs(TrFormat("vantrel-update-gui: %s", record_error.c_str()).c_str(), stderr);
      std::fputs("\n", stderr);
      return kExitFailed;
    }
  }
  DialogRecordingEnd end;
  end.outcome = DescribeUpdateOutcome(UpdateOutcome::NotRun);
  theApp.InitInstance(toolkit, record_replay.Platform(platform.get()), locking,
                      [&](CUpdateDlg& dlg) { end = DialogRecordingEndOf(dlg); });
  return record_replay.Finish(end.exit_status, end.outcome, stderr, "vantrel-update-gui",
                              end.firmware_header, end.firmware_sha256);
}
