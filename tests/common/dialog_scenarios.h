// The dialog's scenarios, one table played on every toolkit that can play
// each row (headless, Qt, Win32 under Wine, the web page): the
// receiver at the start, what the user and the receiver do, in order, and
// the record the dialog must leave, in order, in the toolkit's own words
// made common here: each hint shown, each box and file dialog opened, and
// the acts of the user and of the receiver as the driver carries them out.
//
// Each toolkit's driver: tests/ui/dialog_scenarios_test.cpp,
// tests/qt/qt_scenarios_test.cpp, tests/windows/dialog_update_test.cpp and
// tests/web/web_test.mjs (its case "scenarios").
//
// A driver plays a row's steps one after the other, each once its moment
// has come (the button on, a box or the file dialog open, the bar at 20 %),
// and fails the row when a moment does not come or the dialog ends early.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/dat_file.h"
#include "diag/trace.h"
#include "firmware/firmware_file.h"
#include "res/resource.h"
#include "res/resources.h"
#include "ui/lang.h"

enum class Act {
  PlugIn,          // the receiver plugged in
  Click,           // the update button clicked, once on
  Enter,           // Enter, once the button is on and has the focus
  ChooseFile,      // the file dialog, once open: the row's file
  CancelFile,      // the file dialog, once open: cancelled
  Confirm,         // the versions' question: OK
  Decline,         // the versions' question: Cancel
  AckBox,          // a box with OK alone (the success, a problem): OK
  UnplugMidWrite,  // the receiver pulled out, once the bar is at 20
  KeysMidWrite,    // Escape, then Enter, once the bar is at 20
  CloseMidWrite,   // the window's close, once the bar is at 20
  StopYes,         // the stop question: OK
  StopNo,          // the stop question: Enter, its default (Cancel)
  AwaitHint,       // nothing, once the hint says `hint`
  Close,           // the window's close, once the button is on: the last step
};

struct Step {
  Act act;
  int hint = 0;  // AwaitHint's text
};

// Which toolkits play a row; the web page reads the table as
// dialog_scenarios_json prints it.
inline constexpr unsigned kHeadless = 1, kQt = 2, kWin32 = 4, kWeb = 8;
inline constexpr unsigned kNative = kHeadless | kQt | kWin32, kAllToolkits = kNative | kWeb;

struct DialogScenario {
  const char* name;
  unsigned toolkits;
  ReceiverMode start;
  std::optional<ReceiverFault> fault;  // the receiver's, from the start
  uint32_t file_type;                  // the product the row's file is for
  bool short_waits;                    // the return awaited 600 ms, not the dialog's own
  std::vector<Step> steps;
  std::vector<std::string> record;
  // Where the receiver is at the end.
  ReceiverMode mode;
  uint32_t erases;
  bool verified;
};

// The row's name stands for it in test names and messages.
inline void PrintTo(const DialogScenario& row, std::ostream* os) { *os << row.name; }

// The row's file: a 2.15 image of 12 KiB of region, long enough to act
// during its write on a paced receiver.
inline constexpr uint32_t kScenarioRegion = 0x3000;
inline DatFile ScenarioDat(const DialogScenario& row) {
  return MakeDat(0x000000D7, row.file_type, kZone, kScenarioRegion);
}
// The receiver of every row: the usual one, paced as on a USB bus.
inline ReceiverConfig ScenarioReceiver(const DialogScenario& row) {
  ReceiverConfig config = TestReceiver(row.start);
  config.usb_pacing = true;
  return config;
}
// The waits of the rows that say so: a return missed is seen at 600 ms.
inline constexpr uint32_t kShortBootLoaderWaitMs = 3000, kShortReturnWaitMs = 600;

// --- the record in common words ---------------------------------------------------------

inline std::u16string ScenarioText(uint16_t language, int offset) {
  const std::u16string* text = FindStringResource(StringId(language, offset));
  return text != nullptr ? *text : std::u16string();
}

// UTF-8, without the "\r" of a line break: a label shows it as "\n" alone.
inline std::string ScenarioUtf8(std::u16string text) {
  std::erase(text, u'\r');
  return Utf16ToUtf8(text);
}

inline const char* HintName(int offset) {
  switch (offset) {
    case kTextHint: return "instructions";
    case kTextInBootLoader: return "in boot loader";
    case kTextStoppedReplug: return "stopped, plug in again";
    case kTextStoppedRetry: return "stopped, waits";
    case kTextClosesAfterUpdate: return "closes after the update";
    case kTextNoAccess: return "no access";
    case kTextBusy: return "busy";
    case kTextWriting: return "writing";
    case kTextBackInBootLoader: return "back in boot loader";
    case kTextIgnoredRestart: return "restart ignored";
    default: return "?";
  }
}

// "hint NAME" for a text the hint label was given; said with the button
// on, "hint NAME, button on"; with the success label still shown, "... beside
// the success".
inline std::string HintRecord(const std::u16string& text, uint16_t language, bool button_on,
                              bool success_shown) {
  const std::string beside = std::string(button_on ? ", button on" : "") +
                             (success_shown ? " beside the success" : "");
  const std::string shown = ScenarioUtf8(text);
  for (int offset : {kTextHint, kTextInBootLoader, kTextStoppedReplug, kTextStoppedRetry,
                     kTextClosesAfterUpdate, kTextNoAccess, kTextWriting, kTextBackInBootLoader,
                     kTextIgnoredRestart}) {
    if (shown == ScenarioUtf8(ScenarioText(language, offset))) {
      return std::string("hint ") + HintName(offset) + beside;
    }
  }
  const std::string busy = ScenarioUtf8(ScenarioText(language, kTextBusy));
  if (shown.compare(0, busy.find('%'), busy, 0, busy.find('%')) == 0) return "hint busy" + beside;
  return "hint ?" + shown + beside;
}

// "box success", "box stop?", "box new 2.15 current 2.10" (the versions'
// question, its words taken out), or "box TEXT" for a problem.
inline std::string BoxRecord(const std::u16string& text, uint16_t language) {
  std::string shown = ScenarioUtf8(text);
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  if (text == FormatSuccessMessage(ScenarioText(language, kTextUpgraded))) return "box success";
  if (shown == ScenarioUtf8(ScenarioText(language, kTextStopQuestion))) return "box stop?";
  const auto replace = [&shown](const std::string& what, const std::string& with) {
    const size_t at = shown.find(what);
    if (!what.empty() && at != std::string::npos) shown.replace(at, what.size(), with);
  };
  const std::string asked = ScenarioUtf8(ScenarioText(language, kTextNewFirmware));
  if (!asked.empty() && shown.rfind(asked, 0) == 0) {
    replace(asked, "new");
    replace(ScenarioUtf8(ScenarioText(language, kTextCurrentIs)), "current");
    replace(ScenarioUtf8(ScenarioText(language, kTextVersionUnknown)), "unknown");
  }
  return "box " + shown;
}

// The acts as the record names them; empty for an answer (its box is the
// record) and a wait.
inline std::string ActRecord(Act act) {
  switch (act) {
    case Act::PlugIn: return "receiver plugged in";
    case Act::Click: return "user clicks";
    case Act::Enter: return "user presses Enter";
    case Act::UnplugMidWrite: return "receiver pulled out";
    case Act::KeysMidWrite: return "user presses Escape and Enter";
    case Act::CloseMidWrite: return "user closes";
    case Act::Close: return "user closes";
    default: return {};
  }
}

// The act's name in the table as the web page's driver reads it.
inline const char* ActName(Act act) {
  switch (act) {
    case Act::PlugIn: return "PlugIn";
    case Act::Click: return "Click";
    case Act::Enter: return "Enter";
    case Act::ChooseFile: return "ChooseFile";
    case Act::CancelFile: return "CancelFile";
    case Act::Confirm: return "Confirm";
    case Act::Decline: return "Decline";
    case Act::AckBox: return "AckBox";
    case Act::UnplugMidWrite: return "UnplugMidWrite";
    case Act::KeysMidWrite: return "KeysMidWrite";
    case Act::CloseMidWrite: return "CloseMidWrite";
    case Act::StopYes: return "StopYes";
    case Act::StopNo: return "StopNo";
    case Act::AwaitHint: return "AwaitHint";
    case Act::Close: return "Close";
  }
  return "?";
}

inline std::string StepName(const Step& step) {
  return std::string(ActName(step.act)) +
         (step.act == Act::AwaitHint ? std::string(" ") + HintName(step.hint) : "");
}

// --- the rows -----------------------------------------------------------------------

inline const std::vector<DialogScenario>& DialogScenarios() {
  using A = Act;
  const std::string confirm = "box new 2.15 current 2.10";
  static const std::vector<DialogScenario> rows = {
      // The typical update: the button, the file, the versions, the write;
      // the instructions again once checked, then the success.
      {"TypicalUpdate", kAllToolkits, ReceiverMode::Application, std::nullopt, 0x600A, false,
       {{A::Click}, {A::ChooseFile}, {A::Confirm}, {A::AckBox}, {A::Close}},
       {"hint instructions", "user clicks", "file", confirm, "hint writing", "hint instructions",
        "box success", "user closes"},
       ReceiverMode::Application, 1, true},

      // Found in its boot loader: the file dialog by itself; cancelled, and
      // the confirmation declined, the hint says where the receiver waits
      // and the button asks again (its version unknown); then written.
      {"BootLoaderAtStartCancelledTwiceThenWritten", kAllToolkits, ReceiverMode::Boot,
       std::nullopt, 0x600A, false,
       {{A::CancelFile}, {A::Click}, {A::ChooseFile}, {A::Decline}, {A::Click}, {A::ChooseFile},
        {A::Confirm}, {A::AckBox}, {A::Close}},
       {"hint instructions", "file", "hint in boot loader", "user clicks",
        "hint instructions, button on", "file", "box new 2.15 current unknown",
        "hint in boot loader", "user clicks", "hint instructions, button on", "file", "box new 2.15 current unknown", "hint writing",
        "hint instructions", "box success", "user closes"},
       ReceiverMode::Application, 1, true},

      // Enter on the focused button presses it. (Not on the web page: its
      // select button, clicked to grant the receiver, keeps the focus.)
      {"EnterPressesTheFocusedButton", kNative, ReceiverMode::Application, std::nullopt,
       0x600A, false, {{A::Enter}, {A::CancelFile}, {A::Close}},
       {"hint instructions", "user presses Enter", "file", "hint in boot loader", "user closes"},
       ReceiverMode::Boot, 0, false},

      // A file for another product: refused before anything is asked of the
      // receiver, which waits in its boot loader.
      {"AFileOfTheWrongTypeIsRefused", kAllToolkits, ReceiverMode::Application, std::nullopt,
       0x6011, false, {{A::Click}, {A::ChooseFile}, {A::AckBox}, {A::Close}},
       {"hint instructions", "user clicks", "file", "box The firmware type is error!",
        "hint in boot loader", "user closes"},
       ReceiverMode::Boot, 0, false},

      // After a cancelled file choice, a refused file or a declined
      // confirmation, the button on again has the focus: Enter asks for the
      // file again.
      {"AfterTheFileCancelledEnterAsksAgain", kWin32, ReceiverMode::Application,
       std::nullopt, 0x600A, false,
       {{A::Click}, {A::CancelFile}, {A::Enter}, {A::CancelFile}, {A::Close}},
       {"hint instructions", "user clicks", "file", "hint in boot loader", "user presses Enter",
        "hint instructions, button on", "file", "hint in boot loader", "user closes"},
       ReceiverMode::Boot, 0, false},
      {"AfterAFileRefusedEnterAsksAgain", kWin32, ReceiverMode::Application,
       std::nullopt, 0x6011, false,
       {{A::Click}, {A::ChooseFile}, {A::AckBox}, {A::Enter}, {A::CancelFile}, {A::Close}},
       {"hint instructions", "user clicks", "file", "box The firmware type is error!",
        "hint in boot loader", "user presses Enter", "hint instructions, button on", "file",
        "hint in boot loader", "user closes"},
       ReceiverMode::Boot, 0, false},
      {"AfterTheVersionsDeclinedEnterAsksAgain", kWin32, ReceiverMode::Application,
       std::nullopt, 0x600A, false,
       {{A::Click}, {A::ChooseFile}, {A::Decline}, {A::Enter}, {A::CancelFile}, {A::Close}},
       {"hint instructions", "user clicks", "file", confirm, "hint in boot loader",
        "user presses Enter", "hint instructions, button on", "file", "hint in boot loader", "user closes"},
       ReceiverMode::Boot, 0, false},

      // During the write Escape and Enter do nothing; a close asks, Cancel
      // its default, and going on writes the receiver to its end. (The web
      // page's keys go to its own select button: its case closeDuringWrite.)
      {"DuringTheWriteKeysDoNothingAndACloseAsks", kNative, ReceiverMode::Application,
       std::nullopt, 0x600A, false,
       {{A::Click}, {A::ChooseFile}, {A::Confirm}, {A::KeysMidWrite}, {A::CloseMidWrite},
        {A::StopNo}, {A::AckBox}, {A::Close}},
       {"hint instructions", "user clicks", "file", confirm, "hint writing",
        "user presses Escape and Enter", "user closes", "box stop?", "hint instructions",
        "box success", "user closes"},
       ReceiverMode::Application, 1, true},
      // The stop confirmed: it ends after the current block, and the window
      // stays, saying where the receiver waits, until closed again.
      {"ACloseDuringTheWriteStopsItOnceConfirmed", kAllToolkits, ReceiverMode::Application,
       std::nullopt, 0x600A, false,
       {{A::Click}, {A::ChooseFile}, {A::Confirm}, {A::CloseMidWrite}, {A::StopYes},
        {A::AwaitHint, kTextStoppedRetry}, {A::Close}},
       {"hint instructions", "user clicks", "file", confirm, "hint writing", "user closes",
        "box stop?", "hint stopped, waits", "user closes"},
       ReceiverMode::Boot, 1, false},

      // Pulled out mid-write: said, with the button off; plugged in again,
      // the erased receiver comes up in its boot loader and the update
      // starts over with the file dialog. (The web page says it in words of
      // its own, selecting it again: its case gone.)
      {"ReceiverLeavingMidWriteIsSaidAndStartsOver", kNative, ReceiverMode::Application,
       std::nullopt, 0x600A, false,
       {{A::Click}, {A::ChooseFile}, {A::Confirm}, {A::UnplugMidWrite},
        {A::AwaitHint, kTextStoppedReplug}, {A::PlugIn}, {A::CancelFile}, {A::Close}},
       {"hint instructions", "user clicks", "file", confirm, "hint writing",
        "receiver pulled out", "hint stopped, plug in again", "receiver plugged in",
        "hint instructions", "file", "hint in boot loader", "user closes"},
       ReceiverMode::Boot, 1, false},

      // Written, then back in its boot loader, or its restart ignored: said
      // once the success has gone, with the button on; its file is asked for
      // only on a click.
      {"WrittenThenBackInItsBootLoader", kHeadless | kQt, ReceiverMode::Application,
       ReceiverFault{.action = FaultAction::Disappear, .code = CMD_RESET, .times = 1,
                     .delay_ms = 100},
       0x600A, true,
       {{A::Click}, {A::ChooseFile}, {A::Confirm}, {A::AckBox},
        {A::AwaitHint, kTextBackInBootLoader}, {A::Click}, {A::CancelFile}, {A::Close}},
       {"hint instructions", "user clicks", "file", confirm, "hint writing", "hint instructions",
        "box success", "hint back in boot loader", "user clicks", "hint instructions, button on",
        "file",
        "hint in boot loader", "user closes"},
       ReceiverMode::Boot, 1, true},
      {"WrittenThenItsRestartIgnored", kHeadless | kQt, ReceiverMode::Application,
       ReceiverFault{.action = FaultAction::Silent, .code = CMD_RESET}, 0x600A, true,
       {{A::Click}, {A::ChooseFile}, {A::Confirm}, {A::AckBox},
        {A::AwaitHint, kTextIgnoredRestart}, {A::Click}, {A::CancelFile}, {A::Close}},
       {"hint instructions", "user clicks", "file", confirm, "hint writing", "hint instructions",
        "box success", "hint restart ignored", "user clicks", "hint instructions, button on",
        "file",
        "hint in boot loader", "user closes"},
       ReceiverMode::Boot, 1, true},
  };
  return rows;
}

// The rows a toolkit plays, for a parameterised test.
inline std::vector<DialogScenario> ScenariosFor(unsigned toolkit) {
  std::vector<DialogScenario> out;
  for (const DialogScenario& row : DialogScenarios()) {
    if ((row.toolkits & toolkit) != 0) out.push_back(row);
  }
  return out;
}
