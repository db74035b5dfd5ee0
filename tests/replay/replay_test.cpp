// Recording and replay: an update recorded over the simulated receiver plays
// back to the same front end with the same result; a recording altered by a
// byte or a late reply fails the replay with where it differs; a damaged
// recording is refused with its line; recording changes nothing on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/record/sha256.h"
#include "replay_fixture.h"

namespace {

// A receiver and what befalls it while it is recorded.
struct Case {
  // Ends up in the test's name through the lambda of the instantiation, so it must be unique there
  // and hold nothing but letters, digits and underscores.
  const char* name;
  ReceiverMode mode;
  std::vector<ReceiverFault> faults;
  uint32_t controller_input_ms;
  int code;  // the command line's exit status
  // How the replay is paced; the recording itself does not depend on it.
  ReplaySpeed speed;
};

// Returns a value, so it cannot use ASSERT: text that does not parse marks the test as failed, and
// the caller goes on with an empty Recording.
Recording Parse(const std::string& text) {
  std::string error;
  std::optional<Recording> r = ParseRecording(text, &error);
  EXPECT_TRUE(r.has_value()) << error;
  return r ? *r : Recording{};
}

class CliRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(CliRoundTrip, ReplayEndsAsRecorded) {
  const Case& c = GetParam();
  TempDir dir;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRecordedRegion);
  // One file serves both runs. Its bytes travel in the write reports, so a replay with another
  // file would differ from the recording at a write.
  const std::string file = Utf16ToUtf8(WriteDat(dir, "new.dat", dat));

  SimHidBus bus;
  // The receiver and its faults are set up before Record starts, so that the recording holds the
  // whole of what befalls the update.
  ReceiverConfig config = TestReceiver(c.mode);
  config.unrelated_input_interval_ms = c.controller_input_ms;
  ReceiverModel& receiver = bus.AddReceiver(config);
  for (const ReceiverFault& f : c.faults) receiver.AddFault(f);
  Ran recorded;
  // Record keeps just the exit status, for the footer. The lambda stores the whole Ran outside,
  // because the output and the reason are compared with the replay's below.
  const std::string text = Record(bus, [&](HidPlatform& p) {
    recorded = CliUpdate(p, file);
    return recorded.code;
  });
  // Stops here if the recorded run did not end as the case intends. Otherwise a replay could
  // faithfully repeat the wrong run and the test would pass without having shown the fault.
  ASSERT_EQ(recorded.code, c.code) << recorded.reason;

  // From here on the simulated bus plays no part: the front end gets its answers from the parsed
  // text alone.
  ReplayHidPlatform replay(Parse(text), c.speed);
  const Ran replayed = CliUpdate(replay, file);
  EXPECT_EQ(replayed.code, recorded.code);
  EXPECT_EQ(replayed.out, recorded.out);
  EXPECT_EQ(replayed.reason, recorded.reason);
  std::string message;
  EXPECT_TRUE(replay.Finish(replayed.code, &message)) << message;
  // With a start position of 0, rfind can match at index 0 and nowhere else, so this asks whether
  // the message begins with these words; what follows the bracket is left open.
  EXPECT_EQ(message.rfind("the replay ended as recorded (", 0), 0u) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, CliRoundTrip,
    ::testing::Values(
        Case{"application", ReceiverMode::Application, {}, 0, 0, ReplaySpeed::Fast},
        Case{"boot", ReceiverMode::Boot, {}, 0, 0, ReplaySpeed::Fast},
        Case{"controller_input", ReceiverMode::Application, {SlowApplicationAnswers()},
             kControllerInputMs, 0, ReplaySpeed::Recorded},
        Case{"removal_mid_write",
             ReceiverMode::Application,
             {Fault(FaultAction::Disappear, CMD_WRITE_FLASH, 30, 0)},
             0, 1, ReplaySpeed::Fast},
        Case{"silent", ReceiverMode::Application, {Fault(FaultAction::Silent, kAnyCommand)}, 0, 1,
             ReplaySpeed::Recorded},
        Case{"wrong_crc", ReceiverMode::Application, {Fault(FaultAction::CorruptCrc, CMD_CHECK_CRC)},
             0, 1, ReplaySpeed::Fast}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A receiver pulled out mid-write and plugged in again: the second run
// finds it in its boot loader and writes the image whole; each run replays.
TEST(CliRoundTrip, RemovalAndRecoveryReplayRunByRun) {
  TempDir dir;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRecordedRegion);
  const std::string file = Utf16ToUtf8(WriteDat(dir, "new.dat", dat));
  SimHidBus bus;
  ReceiverModel& receiver = bus.AddReceiver(TestReceiver());
  // The receiver leaves at the 30th flash write of the first run and is due back 300 ms later, so
  // the first recording ends in a failure.
  receiver.AddFault(Fault(FaultAction::Disappear, CMD_WRITE_FLASH, 30, 300));
  Ran first, second;
  const std::string removed = Record(bus, [&](HidPlatform& p) {
    first = CliUpdate(p, file);
    return first.code;
  });
  // The second run would find no receiver if it began within those 300 ms. The wait ends when the
  // receiver is on the bus in its boot loader, and the test stops if that takes longer than 5
  // seconds.
  ASSERT_TRUE(receiver.WaitForBus(ReceiverMode::Boot, 5000));
  // The second run sends its own 30th block, which must not meet the fault again.
  receiver.ClearFaults();
  const std::string recovered = Record(bus, [&](HidPlatform& p) {
    second = CliUpdate(p, file);
    return second.code;
  });
  ASSERT_EQ(first.code, 1);
  ASSERT_EQ(second.code, 0) << second.reason;
  // Asks the simulated receiver for what it holds, since an exit status of 0 tells just what the
  // command line believed.
  EXPECT_TRUE(ZoneHoldsImage(receiver, dat, kZone));
  // Each recording holds one run, so each gets a replay platform of its own and is compared with
  // the result of its own run.
  for (const auto& [text, run] : {std::pair{removed, first}, std::pair{recovered, second}}) {
    ReplayHidPlatform replay(Parse(text), ReplaySpeed::Fast);
    const Ran replayed = CliUpdate(replay, file);
    EXPECT_EQ(replayed.code, run.code);
    EXPECT_EQ(replayed.reason, run.reason);
    std::string message;
    EXPECT_TRUE(replay.Finish(replayed.code, &message)) << message;
  }
}

// --- the dialog ---------------------------------------------------------------------------

std::string DialogCaseName(const ::testing::TestParamInfo<DialogRecordingCase>& param) {
  // Test names may not hold hyphens or dots. For "dialog-removal-recovery.jsonl" the dot is at 23
  // and the prefix is 7 long, so 16 characters are kept, "removal-recovery", and the loop makes
  // them "removal_recovery". A case's file name must therefore start with "dialog-".
  std::string name = param.param.file;
  name = name.substr(std::string("dialog-").size(), name.find('.') - std::string("dialog-").size());
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

// What the dialog showed ends as the case says.
void ExpectShown(const std::vector<std::u16string>& shown, const DialogRecordingCase& c) {
  // For an upgrade the last box counts, and earlier ones may say other things; without one, no box
  // at all may claim it. The ASSERT guards back(), which is undefined on an empty vector; it
  // leaves this helper, while the calling test goes on.
  if (c.upgraded) {
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), kUpgraded);
  } else {
    for (const std::u16string& text : shown) EXPECT_NE(text, kUpgraded);
  }
}

// Takes the same cases as KeptDialogRecording below: here each is recorded afresh from the
// simulated receiver, there it is read from its file.
class DialogRoundTrip : public ::testing::TestWithParam<DialogRecordingCase> {};

// Each receiver recorded through the dialog, as the kept recordings are
// made, plays back to the dialog with the same boxes and the same end, fast
// and at the recorded pace.
TEST_P(DialogRoundTrip, ReplayEndsAsRecorded) {
  const DialogRecordingCase& c = GetParam();
  TempDir dir;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRecordedRegion);
  const std::u16string path = WriteDat(dir, "new.dat", dat);
  SimHidBus bus;
  ReceiverConfig config = TestReceiver(c.mode);
  config.unrelated_input_interval_ms = c.controller_input_ms;
  ReceiverModel& receiver = bus.AddReceiver(config);
  for (const ReceiverFault& f : c.faults) receiver.AddFault(f);
  std::vector<std::u16string> shown;
  DialogRecordingEnd recorded;
  // DialogUpdate fills `recorded` before it stops the dialog, so the exit status returned to
  // Record is the one the dialog ended with.
  const std::string text = Record(bus, [&](HidPlatform& p) {
    shown = DialogUpdate(p, path, c.user, &recorded);
    return recorded.exit_status;
  });
  ASSERT_EQ(recorded.exit_status, c.exit_status) << recorded.outcome;
  ExpectShown(shown, c);

  // The text is parsed again for each pace and given to a new replay platform, so the second pass
  // starts from the first event.
  for (const ReplaySpeed speed : {ReplaySpeed::Fast, ReplaySpeed::Recorded}) {
    SCOPED_TRACE(speed == ReplaySpeed::Fast ? "fast" : "at the recorded pace");
    ReplayHidPlatform replay(Parse(text), speed);
    DialogRecordingEnd replayed;
    // Compares the whole list: the number of boxes, their order and each text.
    EXPECT_EQ(DialogUpdate(replay, path, c.user, &replayed), shown);
    // Compared with the end of the live dialog and not with the footer, because Record derives the
    // footer's outcome from the exit status and does not take the dialog's.
    EXPECT_EQ(replayed.outcome, recorded.outcome);
    std::string message;
    EXPECT_TRUE(replay.Finish(replayed.exit_status, &message)) << message;
    EXPECT_EQ(message.rfind("the replay ended as recorded (", 0), 0u) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Receivers, DialogRoundTrip, ::testing::ValuesIn(DialogRecordingCases()),
                         DialogCaseName);

// The dialog programs end their recording with the update's outcome and its
// exit status, and name the file chosen in the dialog in the footer.
TEST(DialogRoundTrip, FooterHoldsTheOutcomeAndTheFileChosen) {
  struct Ended {
    const char* name;
    std::vector<ReceiverFault> faults;
    std::string outcome;
    int exit_status;
  };
  const Ended cases[] = {
      {"updated", {}, "firmware updated", 0},
      {"wrong_crc", {Fault(FaultAction::CorruptCrc, CMD_CHECK_CRC)},
       "the receiver's CRC does not match the firmware file", 1},
  };
  for (const Ended& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRecordedRegion);
    const std::u16string path = WriteDat(dir, "new.dat", dat);
    SimHidBus bus;
    ReceiverModel& receiver = bus.AddReceiver(TestReceiver());
    for (const ReceiverFault& f : c.faults) receiver.AddFault(f);
    // RecordDialog, unlike Record, passes the dialog's own outcome and the chosen file's header
    // and digest to Finish; these are the footer fields checked here.
    const Recording r = Parse(RecordDialog(bus, path, kClickUpdate));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.exit_status, c.exit_status);
    // Header and image joined again: the digest is taken over all of these bytes, while the
    // footer's header is the first kFirmwareHeaderSize of them in hexadecimal.
    const std::vector<uint8_t> bytes = FirmwareFileBytes(dat.header, dat.image);
    EXPECT_EQ(r.firmware_sha256, Sha256Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(r.firmware_header, HexBytes(bytes.data(), kFirmwareHeaderSize));
  }
}

// The dialog's recordings kept under tests/data/recordings/, made by
// scripts/make-recordings.sh: a change of the update that alters what the
// dialog sends fails here with the event and both reports.
std::string Kept(const std::string& name) {
  // Binary, so that no line end is translated on the way in. If the file cannot be opened the
  // check fails and the function returns an empty text, which the parser then refuses as an empty
  // recording.
  std::ifstream in(std::filesystem::path(VU_RECORDINGS_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << name << " missing; run scripts/make-recordings.sh";
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The firmware file that belongs to the kept recordings. The dialog sends this file's bytes, so it
// and the recordings must be replaced together, or the replays differ at a write.
std::u16string KeptFirmwareFile() {
  return Utf8ToUtf16((std::filesystem::path(VU_RECORDINGS_DIR) / "receiver.dat").string());
}

class KeptDialogRecording : public ::testing::TestWithParam<DialogRecordingCase> {};

TEST_P(KeptDialogRecording, ReplaysThroughTheDialogAsRecorded) {
  const DialogRecordingCase& c = GetParam();
  const Recording r = Parse(Kept(c.file));
  // The checks below compare with the footer's outcome and exit status, which a recording without
  // a footer does not hold.
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.program, "vantrel-update-gui");
  EXPECT_EQ(r.exit_status, c.exit_status);
  // The controller's reports are read between the replies, or the case
  // shows nothing.
  const size_t controller_reads = static_cast<size_t>(
      std::count_if(r.events.begin(), r.events.end(), [](const RecordedEvent& e) {
        // The test for an empty report comes first because report[0] must not be read on an empty
        // vector.
        return e.type == RecordedEvent::Type::Read && !e.report.empty() &&
               e.report[0] == kSimControllerReportId;
      }));
  // Checks both directions: the case with input every 3 ms must hold at least one such read, and
  // the cases with 0 must hold none.
  EXPECT_EQ(controller_reads > 0, c.controller_input_ms != 0) << controller_reads;
  ReplayHidPlatform replay(r, ReplaySpeed::Fast);
  DialogRecordingEnd end;
  ExpectShown(DialogUpdate(replay, KeptFirmwareFile(), c.user, &end), c);
  // These footers hold the dialog's own outcome, so it can be compared directly with the replayed
  // one.
  EXPECT_EQ(end.outcome, r.outcome);
  std::string message;
  EXPECT_TRUE(replay.Finish(end.exit_status, &message)) << message;
}

INSTANTIATE_TEST_SUITE_P(Receivers, KeptDialogRecording, ::testing::ValuesIn(DialogRecordingCases()),
                         DialogCaseName);

// --- a replay that differs ------------------------------------------------------------------

// The recording with one event changed by `edit`.
std::string Edited(const std::string& text, const std::function<bool(nlohmann::ordered_json&)>& edit) {
  // Takes the recording apart line by line and writes each line anew, changed or not; ordered_json
  // keeps the fields in their order. Each line, the last included, must end in a newline, since
  // `at` moves on from the one found.
  std::string out;
  bool done = false;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text.substr(at, end - at));
    // Events carry "n"; the header and the footer do not and pass unchanged. `edit` sees the
    // events in order until it returns true and is not called again after that, so it may count or
    // remember what it has seen.
    if (!done && j.contains("n")) done = edit(j);
    out += j.dump() + "\n";
    at = end + 1;
  }
  // If `edit` never found its event the recording is unaltered, and the replay that follows would
  // prove nothing.
  EXPECT_TRUE(done);
  return out;
}

struct Alteration {
  const char* name;
  // Gets one event at a time, may change it in place, and returns true once it has made its
  // change.
  std::function<bool(nlohmann::ordered_json&)> edit;
  // In the message: where and what.
  std::vector<std::string> said;
};

enum class FrontEnd { Cli, Dialog };

// Combine crosses the two front ends with the two alterations, which gives four tests, such as
// cli_byte and dialog_late_reply.
class AlteredReplay : public ::testing::TestWithParam<std::tuple<FrontEnd, Alteration>> {};

// The command line's recording is made here; the dialog's is the kept one.
// Either way the front end ends with a failure, and the replay says where.
TEST_P(AlteredReplay, FailsWithTheEventTheStepAndBothReports) {
  const auto& [front_end, alteration] = GetParam();
  TempDir dir;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRecordedRegion);
  const std::string file = Utf16ToUtf8(WriteDat(dir, "new.dat", dat));
  std::string text;
  if (front_end == FrontEnd::Cli) {
    SimHidBus bus;
    bus.AddReceiver(TestReceiver());
    text = Record(bus, [&](HidPlatform& p) { return CliUpdate(p, file).code; });
  } else {
    // This recording was made with the kept firmware file, so the dialog below is given that one
    // and not the file written above, which serves the command line.
    text = Kept("dialog-application.jsonl");
  }

  ReplayHidPlatform replay(Parse(Edited(text, alteration.edit)), ReplaySpeed::Fast);
  int code = 0;
  if (front_end == FrontEnd::Cli) {
    code = CliUpdate(replay, file).code;
  } else {
    // Every call fails once the replay has ended: the receiver is not
    // seen again, the button stays off.
    DialogRecordingEnd end;
    DialogUpdate(replay, KeptFirmwareFile(), DialogUser{true, 1, false}, &end);
    code = end.exit_status;
  }
  EXPECT_NE(code, 0);
  std::string message;
  EXPECT_FALSE(replay.Finish(code, &message));
  // Finish hands on the text of the mismatch itself, so a caller that prints its message shows the
  // event, the step and the reports.
  EXPECT_EQ(message, replay.Mismatch());
  for (const std::string& part : alteration.said) {
    EXPECT_NE(message.find(part), std::string::npos) << "no \"" << part << "\" in:\n" << message;
  }
}

// The report of the 5th block, one byte changed: the program sends the
// file's byte where the recording has another.
bool AlterFifthBlock(nlohmann::ordered_json& j) {
  // Static, because Edited calls once per event and the count has to last between calls. It is set
  // back to 0 at the fifth block, so that the next test in the same process counts from the start.
  static int blocks = 0;
  if (j["type"] != "write") return false;
  std::string report = j["report"];
  // Two hexadecimal digits make a byte, so characters 4 to 7 are bytes 2 and 3: in "00050300..."
  // they are "0300", the command.
  if (report.substr(4, 4) != "0300") return false;  // CMD_WRITE_FLASH, little-endian
  if (++blocks < 5) return false;
  blocks = 0;
  // Character 40 is the first digit of byte 20, counted from 0, which is the byte the expected
  // message names. The digit becomes '1' if it was '0' and '0' otherwise, so it does change and
  // stays valid hexadecimal: 36 would become 06.
  report[40] = report[40] == '0' ? '1' : '0';
  j["report"] = report;
  return true;
}

// The reply to the zone query, late past the read's time-out.
bool DelayZoneReply(nlohmann::ordered_json& j) {
  // Remembers between calls whether the latest write was the zone query. Each write sets it anew,
  // so a read that follows some other command is left alone.
  static bool after_query = false;
  if (j["type"] == "write") {
    after_query = std::string(j["report"]).substr(4, 4) == "c100";  // CMD_GET_ZONE_INFO
    return false;
  }
  // Reads that brought no report are passed over without forgetting the query; the first one with
  // a report is taken for its reply.
  if (!after_query || j["type"] != "read" || j["result"] != "report") return false;
  // Cleared before the change is reported, so that the next test starts without a query pending.
  after_query = false;
  // The front end now meets its time-out in place of the reply and gives up. The next write of the
  // recording, the erase, is then never sent, hence "nothing more" in the expected message.
  j["waited_ms"] = 5000;
  return true;
}

INSTANTIATE_TEST_SUITE_P(
    Alterations, AlteredReplay,
    ::testing::Combine(
        ::testing::Values(FrontEnd::Cli, FrontEnd::Dialog),
        ::testing::Values(
            Alteration{"byte", AlterFifthBlock,
                       {"differs from the recording at event ", "step writing block 5",
                        "\n  expected: 00 05 03 00", "\n  sent:     00 05 03 00",
                        // The whole block report, and the byte that differs.
                        " 95 36 03 00\n", "\n  first difference at byte 20 of 65"}},
            Alteration{"late_reply", DelayZoneReply,
                       {"differs from the recording at event ", "step erasing",
                        "\n  expected: 00 05 04 00", "\n  sent:     nothing more"}})),
    [](const ::testing::TestParamInfo<std::tuple<FrontEnd, Alteration>>& param) {
      return std::string(std::get<0>(param.param) == FrontEnd::Cli ? "cli_" : "dialog_") +
             std::get<1>(param.param).name;
    });

// --- reading a recording ------------------------------------------------------------------

const char kHeader[] =
    R"({"type":"header","format":1,"program":"p","version":"1","platform":"linux","backend":"sim","language":"0x0409","date":"2026-01-01T00:00:00Z","firmware":null})";

struct Damage {
  const char* name;
  std::string text;
  // Compared as a whole, line number included, so a change of wording in the parser needs the same
  // change here.
  std::string error;
};

class DamagedRecording : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRecording, IsRefusedWithItsLine) {
  std::string error;
  EXPECT_FALSE(ParseRecording(GetParam().text, &error).has_value());
  EXPECT_EQ(error, GetParam().error);
}

const std::string H = std::string(kHeader) + "\n";
const std::string W = R"({"n":1,"t":0.5,"type":"write","handle":1,"report":"0005","ok":true})" "\n";

// Each text breaks one rule where it can. The cut_off case keeps 20 characters of W and so loses
// its newline. The later_format case also holds a field the parser does not know, yet the message
// is about the format, so the format must be judged before the fields. The firmware_twice case
// puts an object in place of the four characters of null in the header and a second one in the
// footer.
INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedRecording,
    ::testing::Values(
        Damage{"empty", "", "line 1: the recording is empty"},
        Damage{"cut_off", H + W.substr(0, 20), "line 2: the line is cut off (the recording is truncated)"},
        Damage{"not_json", "{\"type\":\n", "line 1: not a JSON object"},
        Damage{"not_object", H + "[1]\n", "line 2: not a JSON object"},
        Damage{"no_header", W, "line 1: the recording does not start with its header"},
        Damage{"later_format",
               R"({"type":"header","format":2,"future":true})" "\n",
               "line 1: the recording is of format 2, newer than this program reads (1)"},
        Damage{"unknown_header_field",
               std::string(kHeader).insert(1, R"("user":"me",)") + "\n",
               "line 1: unknown field \"user\""},
        Damage{"unknown_event_field",
               H + R"({"n":1,"t":0,"type":"close","handle":1,"extra":0})" "\n",
               "line 2: unknown field \"extra\""},
        Damage{"unknown_type", H + R"({"n":1,"t":0,"type":"tea"})" "\n",
               "line 2: unknown type \"tea\""},
        Damage{"missing_field", H + R"({"n":1,"t":0,"type":"close"})" "\n",
               "line 2: missing field \"handle\""},
        Damage{"bad_hex", H + R"({"n":1,"t":0,"type":"write","handle":1,"report":"0g","ok":true})" "\n",
               "line 2: \"report\" is not a report in hexadecimal"},
        Damage{"odd_hex", H + R"({"n":1,"t":0,"type":"write","handle":1,"report":"000","ok":true})" "\n",
               "line 2: \"report\" is not a report in hexadecimal"},
        Damage{"event_missing", H + W + R"({"n":3,"t":1,"type":"close","handle":1})" "\n",
               "line 3: event 3 where event 2 was due"},
        Damage{"negative_time", H + R"({"n":1,"t":-1,"type":"close","handle":1})" "\n",
               "line 2: \"t\" is not a time in milliseconds"},
        Damage{"time_backwards", H + W + R"({"n":2,"t":0.1,"type":"close","handle":1})" "\n",
               "line 3: \"t\" goes back in time"},
        Damage{"wrong_type", H + R"({"n":"1","t":0,"type":"close","handle":1})" "\n",
               "line 2: \"n\" is not a whole number from 0 to 4294967295"},
        Damage{"read_code",
               H + R"({"n":1,"t":0,"type":"read","handle":1,"timeout_ms":200,"waited_ms":1,"result":"failed","code":258,"error":""})" "\n",
               "line 2: \"code\" contradicts \"result\""},
        Damage{"footer_count",
               H + W + R"({"type":"footer","t":2,"events":5,"outcome":"x","exit_status":0})" "\n",
               "line 3: the footer counts 5 events, the recording holds 1"},
        Damage{"after_footer",
               H + R"({"type":"footer","t":2,"events":0,"outcome":"x","exit_status":0})" "\n" + W,
               "line 3: a line after the footer"},
        Damage{"second_header", H + H, "line 2: a second header"},
        Damage{"firmware_twice",
               std::string(kHeader).replace(std::string(kHeader).find("null"), 4,
                                            R"({"header":"00","sha256":"ab"})") +
                   "\n" +
                   R"({"type":"footer","t":2,"events":0,"outcome":"x","exit_status":0,"firmware":{"header":"00","sha256":"ab"}})"
                   "\n",
               "line 2: a firmware file in both the header and the footer"},
        Damage{"footer_firmware_field",
               H + R"({"type":"footer","t":2,"events":0,"outcome":"x","exit_status":0,"firmware":{"header":"00","sha256":"ab","size":1}})" "\n",
               "line 2: unknown field \"size\""}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.name); });

TEST(Recording, ARecordingWithoutItsFooterStillReads) {
  std::string error;
  const std::optional<Recording> r = ParseRecording(H + W, &error);
  ASSERT_TRUE(r.has_value()) << error;
  EXPECT_FALSE(r->finished);
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].report, (std::vector<uint8_t>{0x00, 0x05}));
  EXPECT_EQ(r->events[0].line, 2u);
}

// The web page's recording, in memory: saved while it goes on, it replays as
// recorded; at its bound it stops at a whole line and its footer says where.
TEST(Recording, InMemoryReplaysAndStopsAtItsBound) {
  TempDir dir;
  const std::string file =
      Utf16ToUtf8(WriteDat(dir, "new.dat", MakeDat(0x000000D7, 0x600A, kZone, kRecordedRegion)));
  // 4 MiB holds the update; 6 KiB stops in the middle of it.
  for (const size_t limit : {size_t{4} << 20, size_t{6} << 10}) {
    SCOPED_TRACE(limit);
    SimHidBus bus;
    bus.AddReceiver(TestReceiver(ReceiverMode::Application));
    auto recorder = RecordingHidPlatform::InMemory(bus, limit, TestHeader());
    const Ran recorded = CliUpdate(*recorder, file);
    // Must hold for the small bound as well: a recorder that has stopped keeping events still
    // passes the calls on, and the update runs to its end.
    ASSERT_EQ(recorded.code, 0) << recorded.reason;
    const std::string text = recorder->WithFooter("succeeded", 0);
    // Saving ends nothing: the next save holds what came since.
    uint8_t report[65] = {};
    // A read on an invalid handle fails but is still an event, so below the bound the later save
    // holds exactly one more than the first.
    recorder->ReadInput(kInvalidHidHandle, report, sizeof report, 0);
    const std::string later = recorder->WithFooter("succeeded", 0);
    const Recording r = Parse(text);
    ASSERT_TRUE(r.finished);
    // The last footer marker in the text; everything before it is the header and the events. The
    // bound applies to this part, and the footer comes on top of it.
    const size_t body = text.rfind("{\"type\":\"footer\"");
    EXPECT_LE(body, limit);
    if (limit == size_t{4} << 20) {
      EXPECT_EQ(r.outcome, "succeeded");
      EXPECT_EQ(Parse(later).events.size(), r.events.size() + 1);
      ReplayHidPlatform replay(Parse(text), ReplaySpeed::Fast);
      EXPECT_EQ(CliUpdate(replay, file).code, 0);
      std::string message;
      EXPECT_TRUE(replay.Finish(0, &message)) << message;
    } else {
      EXPECT_EQ(r.outcome, "succeeded (the recording stopped at its bound of 6 KiB after event " +
                               std::to_string(r.events.size()) +
                               ": what came later is not in it)");
      // Once stopped, the recorder adds nothing: the extra read leaves the header and the events
      // byte for byte as they were.
      EXPECT_EQ(later.substr(0, body), text.substr(0, body));
      EXPECT_EQ(Parse(later).events.size(), r.events.size());
    }
  }
}

TEST(Recording, HeaderNamesTheFirmwareByItsHeaderAndDigestOnly) {
  SimHidBus bus;
  std::FILE* file = std::tmpfile();
  RecordingHeader header = TestHeader();
  header.firmware_header = {0xD7, 0x00, 0x00, 0x00};
  header.firmware_sha256 = Sha256Hex(header.firmware_header.data(), 4);
  { RecordingHidPlatform recorder(bus, file, header); }
  // The recorder has gone out of scope without a call of Finish, so what is parsed here is a
  // recording whose header is complete but which was never given an outcome.
  const Recording r = Parse(Contents(file));
  std::fclose(file);
  EXPECT_EQ(r.firmware_header, "d7000000");
  EXPECT_EQ(r.firmware_sha256, header.firmware_sha256);
  // TestHeader sets no platform, so this value comes from the recording code and not from the
  // test.
  EXPECT_EQ(r.platform, "linux");
}

TEST(Sha256, KnownDigests) {
  // The lengths matter: 56 bytes plus one byte of padding and the 8-byte length make 65, one more
  // than a block of 64, so the padding runs into a second block. The 1000 bytes take 16 blocks.
  const struct {
    std::string in;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.digest)
        << c.in.size() << " bytes";
  }
}

// Recording is invisible to the receiver and to the trace: the same
// reports on the wire and the same trace lines as without it.
TEST(Recording, ChangesNoReportOnTheWireAndNoTraceLine) {
  TempDir dir;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRecordedRegion);
  const std::string file = Utf16ToUtf8(WriteDat(dir, "new.dat", dat));
  // Each call builds its own bus, receiver and trace sink, so the two runs share the firmware file
  // and nothing else that could make them differ or agree.
  auto run = [&](bool record) {
    SimHidBus bus;
    bus.AddReceiver(TestReceiver());
    // Declared before the scope that installs it, so it is destroyed after that scope has ended
    // and the trace has no dead sink to write to.
    CaptureTraceSink trace;
    ScopedTraceSink scoped(&trace);
    if (record) {
      Record(bus, [&](HidPlatform& p) { return CliUpdate(p, file).code; });
    } else {
      CliUpdate(bus, file);
    }
    std::vector<std::vector<uint8_t>> wire;
    // Just the bytes of each write and their order are compared, not when they were sent.
    for (const SimWrite& w : bus.Writes()) wire.push_back(w.bytes);
    return std::pair{wire, trace.Lines()};
  };
  const auto plain = run(false);
  const auto recorded = run(true);
  // Two runs that sent nothing would also be equal.
  ASSERT_FALSE(plain.first.empty());
  EXPECT_EQ(recorded.first, plain.first);
  EXPECT_EQ(recorded.second, plain.second);
}

}  // namespace
