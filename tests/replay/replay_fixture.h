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

// The firmware file of these runs: a 4 KiB region from 0x4000.
inline constexpr uint32_t kZone = 0x4000;
inline constexpr uint32_t kRegion = 0x1000;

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

inline FileDialogResult Choose(const std::u16string& path) { return FileDialogResult{kIdOk, path}; }

// The dialog updates the receiver over `platform` with the user's clicks,
// until the receiver is back and the button on again; what it showed.
// With `end`: how the dialog programs would end their recording.
inline std::vector<std::u16string> DialogUpdate(HidPlatform& platform, const std::u16string& path,
                                                bool click, DialogRecordingEnd* end = nullptr) {
  DialogHarness h;
  h.platform = &platform;
  h.toolkit.SetFileDialogAnswer([&](const FileDialogRequest&) { return Choose(path); });
  h.Start();
  if (click) {
    EXPECT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
      return s.Control(IDC_USB_UPDATE).enabled;
    }));
    h.window->Click(IDC_USB_UPDATE);
  }
  EXPECT_TRUE(h.WaitForUpdateEnd());
  EXPECT_TRUE(h.WaitFor([](const HeadlessWindowState& s) {
    return s.Control(IDC_USB_UPDATE).enabled;
  }));
  std::vector<std::u16string> texts;
  for (const MessageBoxCall& m : h.toolkit.MessageBoxes()) texts.push_back(m.text);
  if (end != nullptr) h.window->RunOnUi([&] { *end = DialogRecordingEndOf(*h.dlg); });
  h.Stop();
  return texts;
}

// The dialog's update over `inner` recorded, ended as the dialog programs
// end their recordings: the outcome and the file chosen in the footer.
inline std::string RecordDialog(HidPlatform& inner, const std::u16string& path, bool click,
                                const RecordingHeader& header = TestHeader()) {
  std::FILE* file = std::tmpfile();
  {
    RecordingHidPlatform recorder(inner, file, header);
    DialogRecordingEnd end;
    DialogUpdate(recorder, path, click, &end);
    recorder.Finish(end.outcome, end.exit_status, end.firmware_header, end.firmware_sha256);
    EXPECT_TRUE(recorder.Healthy());
  }
  std::string text = Contents(file);
  std::fclose(file);
  return text;
}

