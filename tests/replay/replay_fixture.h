// Runs the command line and the dialog over a recorder or a replay: what
// the replay tests and the program that makes tests/data/recordings/ share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/dialog_recording.h"
#include "cli/cli_fixture.h"
#include "platform/record/recording_hid_platform.h"
#include "platform/replay/replay_hid_platform.h"
#include "protocol/command.h"
#include "res/resource.h"

// The firmware file of these runs: a 4 KiB region from the usual zone, the
// size the kept recordings were made with.
inline constexpr uint32_t kRecordedRegion = 0x1000;

inline RecordingHeader TestHeader() {
  RecordingHeader header;
  header.program = "replay_tests";
  header.version = "0";
  header.backend = "sim";
  header.language = "0x0409";
  return header;
}

// What a front end ends with, for comparing a run with its replay.
struct Ran {
  int code = -1;
  std::string out;
  std::string reason;
};

inline ReceiverFault Fault(FaultAction action, int code, uint32_t from_nth = 1, uint32_t delay_ms = 0) {
  ReceiverFault f;
  f.action = action;
  f.code = code;
  f.from_nth = from_nth;
  f.delay_ms = delay_ms;
  return f;
}

// The command line's update of `dat` over `platform`.
inline Ran CliUpdate(HidPlatform& platform, const std::string& file) {
  CliEnvironment env;
  const CliRun run = RunCliUpdate(platform, file, env, 2);
  return Ran{run.code, run.out, run.reason};
}

// The recording of `run` over `inner`, footer included.
inline std::string Record(HidPlatform& inner, const std::function<int(HidPlatform&)>& run,
                          const RecordingHeader& header = TestHeader()) {
  std::FILE* file = std::tmpfile();
  {
    RecordingHidPlatform recorder(inner, file, header);
    const int code = run(recorder);
    recorder.Finish(OutcomeOfExitStatus(code), code);
    EXPECT_TRUE(recorder.Healthy());
  }
  std::string text = Contents(file);
  std::fclose(file);
  return text;
}

// A controller's input every 3 ms while the receiver takes 20 ms for each
// answer in application mode: reports that are no replies come in between.
inline constexpr uint32_t kControllerInputMs = 3;
inline ReceiverFault SlowApplicationAnswers() {
  return Fault(FaultAction::Late, CMD_APP_GET_PID, 1, 20);
}

inline FileDialogResult Choose(const std::u16string& path) { return FileDialogResult{kIdOk, path}; }

// What the user of the dialog does, and how the dialog ends.
struct DialogUser {
  bool click = true;             // presses the button once it is on (application mode)
  uint32_t workers = 1;          // the updates the dialog runs before the user closes it
  bool button_on_at_end = true;  // the button back on once they have ended
};
// In application mode: the button pressed, the update, the button on again.
inline constexpr DialogUser kClickUpdate{};
// In the boot loader the update begins by itself.
inline constexpr DialogUser kBootLoaderUpdate{false, 1, true};
// Pulled out mid-write and plugged in again: the dialog's second update,
// begun by itself in the boot loader, ends it.
inline constexpr DialogUser kClickRemovedUpdatedAgain{true, 2, true};
// A receiver that never answers: the button never comes on, the user closes.
inline constexpr DialogUser kLookAndClose{false, 0, false};

// The dialog updates the receiver over `platform` as `user` does; what it
// showed in its message boxes. With `end`: how the dialog programs would end
// their recording.
inline std::vector<std::u16string> DialogUpdate(HidPlatform& platform, const std::u16string& path,
                                                DialogUser user, DialogRecordingEnd* end = nullptr) {
  auto button_on = [](const HeadlessWindowState& s) { return s.Control(IDC_USB_UPDATE).enabled; };
  DialogHarness h;
  h.platform = &platform;
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) { return Choose(path); });
  h.Start();
  if (user.click) {
    EXPECT_TRUE(h.WaitFor(button_on));
    h.window->Click(IDC_USB_UPDATE);
  }
  if (user.workers > 0) {
    EXPECT_TRUE(h.WaitForUpdateEnd(user.workers));
  } else {
    EXPECT_FALSE(h.Control(IDC_USB_UPDATE).enabled);
  }
  if (user.button_on_at_end) {
    EXPECT_TRUE(h.WaitFor(button_on));
  }
  std::vector<std::u16string> texts;
  for (const MessageBoxCall& m : h.toolkit.MessageBoxes()) texts.push_back(m.text);
  if (end != nullptr) h.window->RunOnUi([&] { *end = DialogRecordingEndOf(*h.dlg); });
  h.Stop();
  return texts;
}

// The dialog's update over `inner` recorded, ended as the dialog programs
// end their recordings: the outcome and the file chosen in the footer.
inline std::string RecordDialog(HidPlatform& inner, const std::u16string& path, DialogUser user,
                                const RecordingHeader& header = TestHeader()) {
  std::FILE* file = std::tmpfile();
  {
    RecordingHidPlatform recorder(inner, file, header);
    DialogRecordingEnd end;
    DialogUpdate(recorder, path, user, &end);
    recorder.Finish(end.outcome, end.exit_status, end.firmware_header, end.firmware_sha256);
    EXPECT_TRUE(recorder.Healthy());
  }
  std::string text = Contents(file);
  std::fclose(file);
  return text;
}

inline constexpr char16_t kUpgraded[] = u"\n Firmware upgraded! \n";

// The dialog's recordings of tests/data/recordings/: the receiver, what
// befalls it, what the user does, and how the dialog ends: its last
// message box says the firmware was upgraded or none does, and the exit
// status the dialog programs give.
struct DialogRecordingCase {
  const char* file;
  ReceiverMode mode;
  std::vector<ReceiverFault> faults;
  uint32_t controller_input_ms;
  DialogUser user;
  bool upgraded;
  int exit_status;
};

inline std::vector<DialogRecordingCase> DialogRecordingCases() {
  // Pulled out at the 30th block, back in its boot loader 300 ms later; once.
  ReceiverFault removal = Fault(FaultAction::Disappear, CMD_WRITE_FLASH, 30, 300);
  removal.times = 1;
  return {
      {"dialog-application.jsonl", ReceiverMode::Application, {}, 0, kClickUpdate, true, 0},
      {"dialog-boot.jsonl", ReceiverMode::Boot, {}, 0, kBootLoaderUpdate, true, 0},
      {"dialog-controller-input.jsonl", ReceiverMode::Application, {SlowApplicationAnswers()},
       kControllerInputMs, kClickUpdate, true, 0},
      {"dialog-removal-recovery.jsonl", ReceiverMode::Application, {removal}, 0,
       kClickRemovedUpdatedAgain, true, 0},
      {"dialog-silent.jsonl", ReceiverMode::Application, {Fault(FaultAction::Silent, kAnyCommand)},
       0, kLookAndClose, false, 0},
      {"dialog-wrong-crc.jsonl", ReceiverMode::Application,
       {Fault(FaultAction::CorruptCrc, CMD_CHECK_CRC)}, 0, kClickUpdate, false, 1},
  };
}
