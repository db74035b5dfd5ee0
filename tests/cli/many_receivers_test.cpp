// Several receivers updated by one command (--all, several --port): each
// followed by its port through its restart, each with its own result, the
// confirmation once for all, and the progress as lines, a board or JSON.
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_fixture.h"

namespace {

constexpr uint32_t kOld = 0x000000D2;  // 2.10
constexpr uint32_t kNew = 0x000000D7;  // 2.15

std::string PortName(int n) { return "usb-" + std::to_string(n); }

// The commands a receiver took, in order, with a block's offset; a run of
// the same product-code query counts once (how often a receiver is probed
// depends on how many device changes its update heard).
std::vector<std::string> Conversation(const ReceiverModel& model) {
  std::vector<std::string> said;
  for (const std::vector<uint8_t>& report : model.OutputLog()) {
    if (report.size() < 2 + 16) continue;
    const CommandHeader h = CommandHeader::Load(report.data() + 1 + kCommandHeaderOffset);
    std::string entry = std::to_string(h.cmd);
    if (h.cmd == CMD_WRITE_FLASH) entry += "@" + std::to_string(h.address);
    const bool query = h.cmd == CMD_APP_GET_PID || h.cmd == CMD_BOOT_GET_PID;
    if (query && !said.empty() && said.back() == entry) continue;
    said.push_back(entry);
  }
  return said;
}

// Exactly one update's commands: found in application mode (or already in
// its boot loader), the switch, the boot loader's query, zone, erase, every
// block once in order, finish, CRC check, reset, and the query on return.
std::vector<std::string> OneUpdate(bool from_app) {
  std::vector<std::string> said;
  if (from_app) {
    said.push_back(std::to_string(CMD_APP_GET_PID));
    said.push_back(std::to_string(CMD_ENTER_BOOT));
  }
  for (uint16_t cmd : {CMD_BOOT_GET_PID, CMD_GET_ZONE_INFO, CMD_ERASE}) {
    said.push_back(std::to_string(cmd));
  }
  for (uint32_t at = 0; at < kRegion; at += kMaxCommandData) {
    said.push_back(std::to_string(CMD_WRITE_FLASH) + "@" + std::to_string(at));
  }
  for (uint16_t cmd : {CMD_WRITE_FINISH, CMD_CHECK_CRC, CMD_RESET, CMD_APP_GET_PID}) {
    said.push_back(std::to_string(cmd));
  }
  return said;
}

// Receivers on ports usb-1, usb-2, ..., each under paths of its own in both
// modes, paced as over USB.
class ManyReceiversTest : public ::testing::Test {
 protected:
  ManyReceiversTest() {
    env_.port_of = [this](const std::u16string& path) {
      std::lock_guard<std::mutex> lock(ports_mutex_);
      const auto it = ports_.find(path);
      return it == ports_.end() ? std::string() : it->second;
    };
    env_.erase_wait_limit_ms = 2000;
  }

  ReceiverModel& Add(uint16_t code = 0x600A, ReceiverMode mode = ReceiverMode::Application,
                     uint32_t version = kOld, ReceiverConfig config = {}) {
    const int n = static_cast<int>(receivers_.size()) + 1;
    SimReceiverPaths paths;
    const std::u16string instance = u"9&77&" + Utf8ToUtf16(std::to_string(n));
    paths.app = SimHidBus::InterfacePath(0x3A7C, 0x3109, instance + u"&0000", u"&mi_00");
    paths.boot = SimHidBus::InterfacePath(0x3A7C, 0x3208, instance + u"&0001");
    {
      std::lock_guard<std::mutex> lock(ports_mutex_);
      ports_[paths.app] = PortName(n);
      ports_[paths.boot] = PortName(n);
    }
    nodes_.push_back(Utf16ToUtf8(paths.app));
    config.product_code = code;
    config.start_mode = mode;
    config.app_version = version;
    config.app_zone_addr = kZone;
    config.next_version = kNew;
    config.usb_pacing = true;
    // Each flash starts different, so a block meant for another shows.
    config.initial_zone = Pattern(config.zone_size, 100 + n);
    receivers_.push_back(&bus_.AddReceiver(config, paths));
    return *receivers_.back();
  }

  using Run = CliRun;

  Run Update(const std::string& file, std::vector<std::string> ports, bool json = false,
             const char* answer = nullptr, uint32_t wait_seconds = 2) {
    CliOptions options;
    options.command = CliOptions::Command::Update;
    options.file = file;
    options.yes = answer == nullptr;
    options.wait_seconds = wait_seconds;
    options.all = ports.empty();
    options.ports = std::move(ports);
    options.json = json;
    return RunCliUpdate(options, bus_, env_, answer);
  }

  std::string Dat(const DatFile& dat) { return Utf16ToUtf8(WriteDat(dir_, "fw.dat", dat)); }

  TempDir dir_;
  SimHidBus bus_;
  std::mutex ports_mutex_;
  std::map<std::u16string, std::string> ports_;
  std::vector<ReceiverModel*> receivers_;
  std::vector<std::string> nodes_;  // in application mode
  CliEnvironment env_;
};

bool Holds(const ReceiverModel& model, const DatFile& dat) {
  return ZoneHoldsImage(model, dat, kZone);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(ManyReceiversTest, EightAtOnceEachGetsTheImageAndOneUpdatesWorthOfCommands) {
  for (int i = 0; i < 8; ++i) {
    // Two start in their boot loader: they count, and need it most.
    Add(0x600A, i == 2 || i == 5 ? ReceiverMode::Boot : ReceiverMode::Application);
  }
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const Run run = Update(Dat(dat), {});
  ASSERT_EQ(run.code, kExitOk) << run.err;
  for (size_t i = 0; i < receivers_.size(); ++i) {
    SCOPED_TRACE(PortName(static_cast<int>(i) + 1));
    const ReceiverModel& model = *receivers_[i];
    EXPECT_TRUE(Holds(model, dat));
    EXPECT_EQ(model.Mode(), ReceiverMode::Application);
    EXPECT_EQ(model.Version(), kNew);
    EXPECT_EQ(Conversation(model), OneUpdate(i != 2 && i != 5));
  }
  // Each receiver's result, in port order, and no reason.
  const std::vector<std::string> out = Lines(run.out);
  ASSERT_EQ(out.size(), 10u) << run.out;
  EXPECT_EQ(out[1], "usb-1  product 0x600A  firmware 2.10 -> 2.15  updated");
  EXPECT_EQ(out[3], "usb-3  product 0x600A  in its boot loader -> 2.15  updated");
  EXPECT_EQ(out[9], "Updated: 8 of 8 receivers");
  EXPECT_EQ(run.reason, "");
}

TEST_F(ManyReceiversTest, OneRemovedAndOneSilentFailAloneAndASecondRunRecoversThem) {
  for (int i = 0; i < 8; ++i) Add();
  ReceiverModel& removed = *receivers_[2];
  ReceiverModel& silent = *receivers_[5];
  ReceiverFault pull;
  pull.action = FaultAction::Disappear;
  pull.code = CMD_WRITE_FLASH;
  pull.from_nth = 40;
  pull.times = 1;
  removed.AddFault(pull);
  ReceiverFault mute;
  mute.action = FaultAction::Silent;
  silent.AddFault(mute);

  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const Run first = Update(Dat(dat), {});
  EXPECT_EQ(first.code, kExitFailed);
  for (size_t i = 0; i < receivers_.size(); ++i) {
    if (i == 2 || i == 5) continue;
    SCOPED_TRACE(PortName(static_cast<int>(i) + 1));
    EXPECT_TRUE(Holds(*receivers_[i], dat));
    EXPECT_EQ(receivers_[i]->Version(), kNew);
    EXPECT_EQ(Conversation(*receivers_[i]), OneUpdate(true));
  }
  EXPECT_EQ(first.reason,
            "vantrel-update: usb-3: the receiver did not accept a block of the image (block 40 of " +
                std::to_string(kBlocks) +
                ": No such device); the receiver stays in its boot loader, run the update "
                "again\n"
                "vantrel-update: usb-6: the receiver does not answer, or is not a supported "
                "model\n");
  EXPECT_EQ(silent.Erases(), 0u);
  EXPECT_EQ(silent.CommandCount(CMD_ENTER_BOOT), 0u);
  EXPECT_NE(first.out.find("Updated: 6 of 8 receivers"), std::string::npos) << first.out;

  // Plugged in again and answering again: the next run writes those two and
  // skips the six that are up to date.
  removed.PlugIn();
  ASSERT_TRUE(removed.WaitForBus(ReceiverMode::Boot, 5000));
  silent.ClearFaults();
  for (ReceiverModel* model : receivers_) model->ClearOutputLog();
  const Run second = Update(Dat(dat), {});
  EXPECT_EQ(second.code, kExitOk) << second.err;
  EXPECT_TRUE(Holds(removed, dat));
  EXPECT_TRUE(Holds(silent, dat));
  EXPECT_EQ(Conversation(removed), OneUpdate(false));
  EXPECT_EQ(Conversation(silent), OneUpdate(true));
  EXPECT_EQ(Conversation(*receivers_[0]), std::vector<std::string>{"257"});
  EXPECT_NE(second.out.find("usb-1  product 0x600A  firmware 2.15 -> 2.15  skipped: the receiver "
                            "already runs firmware 2.15; give --allow-reinstall to write it again"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("Updated: 2 of 8 receivers"), std::string::npos) << second.out;
  EXPECT_EQ(second.reason, "");
}

// A signal during the write stops every update at its next step: those
// writing after their block, the one still on its way into its boot loader
// before its erase. Each says where it left its receiver.
TEST_F(ManyReceiversTest, ASignalStopsEveryReceiverAtItsNextStep) {
  ReceiverModel& first = Add(0x600A, ReceiverMode::Boot);
  ReceiverModel& second = Add(0x600A, ReceiverMode::Boot);
  // Its boot loader comes back long after the others have started writing.
  const ReceiverConfig slow_config = [] {
    ReceiverConfig c;
    c.reenumerate_delay_ms = 3000;
    return c;
  }();
  ReceiverModel& slow = Add(0x600A, ReceiverMode::Application, kOld, slow_config);
  std::atomic<int> raised{0};
  env_.after_progress = [&](int percent) {
    if (percent >= 30 && raised.fetch_add(1) == 0) std::raise(SIGTERM);
  };
  const auto before = std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGTERM, before);
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const Run run = Update(Dat(dat), {}, false, nullptr, /*wait_seconds=*/10);
  // Afterwards the handlers are what they were.
  EXPECT_EQ(std::signal(SIGTERM, before), before);
  EXPECT_EQ(run.code, 128 + SIGTERM) << run.err;
  const std::vector<std::string> reasons = Lines(run.reason);
  ASSERT_EQ(reasons.size(), 3u) << run.err;
  for (size_t i = 0; i < 2; ++i) {
    const ReceiverModel& model = i == 0 ? first : second;
    const uint32_t written = model.CommandCount(CMD_WRITE_FLASH);
    EXPECT_LT(written, kBlocks);
    EXPECT_EQ(reasons[i], "vantrel-update: " + PortName(static_cast<int>(i) + 1) +
                              ": the update was stopped on request (after block " +
                              std::to_string(written) + " of " + std::to_string(kBlocks) +
                              "); the receiver stays in its boot loader, run the update again");
    EXPECT_EQ(model.CommandCount(CMD_WRITE_FINISH), 0u);
  }
  EXPECT_EQ(reasons[2],
            "vantrel-update: usb-3: the update was stopped on request; the receiver stays in its "
            "boot loader, run the update again");
  // Its stop ends the wait for its boot loader at once, not on its arrival.
  EXPECT_EQ(slow.CommandCount(CMD_ENTER_BOOT), 1u);
  EXPECT_EQ(slow.Erases(), 0u);
}

TEST_F(ManyReceiversTest, WhichReceiversAnUpdateTakes) {
  // usb-1 and usb-3 (in its boot loader) are the file's product; usb-2
  // another's; usb-4 already runs the file's version.
  Add(0x600A);
  Add(0x6011);
  Add(0x600A, ReceiverMode::Boot);
  Add(0x600A, ReceiverMode::Application, kNew);
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const std::string file = Dat(dat);
  struct Case {
    const char* name;
    std::vector<std::string> ports;  // empty: --all
    int code;
    std::vector<bool> written;
    std::string reason;
  };
  const Case cases[] = {
      // Ports named are a set: one with nothing on it stops the others
      // before any is touched.
      {"a port with nothing on it",
       {"usb-9", "usb-1"},
       kExitFailed,
       {false, false, false, false},
       "vantrel-update: no receiver found on port usb-9 (waited 2 s)\n"
       "vantrel-update: usb-1: not updated, as no receiver was found on port usb-9; nothing was "
       "touched\n"},
      // Another product and an up-to-date receiver are skipped, which is no
      // failure.
      {"all", {}, kExitOk, {true, false, true, false}, ""},
      // Named, they fail as a single update would.
      {"ports",
       {"usb-2", "usb-4"},
       kExitFailed,
       {false, false, false, false},
       "vantrel-update: usb-2: the firmware file is for product 0x600A, the receiver is product "
       "0x6011\n"
       "vantrel-update: usb-4: the receiver already runs firmware 2.15; give --allow-reinstall "
       "to write it again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> erases;
    for (ReceiverModel* model : receivers_) erases.push_back(model->Erases());
    const Run run = Update(file, c.ports);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.reason, c.reason);
    for (size_t i = 0; i < receivers_.size(); ++i) {
      EXPECT_EQ(receivers_[i]->Erases() - erases[i], c.written[i] ? 1u : 0u) << i;
    }
  }
}

TEST_F(ManyReceiversTest, AReceiverWhosePortCannotBeToldIsLeftAloneAndSaysWhy) {
  Add();
  ReceiverModel& unknown = Add();
  {
    // The back end cannot tell its port: it could not be followed through
    // its restart, nor told from another receiver restarting.
    std::lock_guard<std::mutex> lock(ports_mutex_);
    for (auto it = ports_.begin(); it != ports_.end();) {
      it = it->second == "usb-2" ? ports_.erase(it) : std::next(it);
    }
  }
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const Run run = Update(Dat(dat), {});
  EXPECT_EQ(run.code, kExitFailed);
  EXPECT_TRUE(Holds(*receivers_[0], dat));
  EXPECT_EQ(unknown.OutputLog().size(), 0u);
  // Named by its node instead.
  EXPECT_EQ(run.reason, "vantrel-update: " + nodes_[1] +
                            " (unknown port): its port cannot be told, so it cannot be followed "
                            "through its restart; update it alone\n");
}

TEST_F(ManyReceiversTest, OneQuestionListsEveryReceiverWithBothVersions) {
  Add(0x600A);
  Add(0x600A, ReceiverMode::Boot);
  Add(0x600A, ReceiverMode::Application, 0x000000E0);  // 2.24: newer than the file
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const std::string question =
      "Firmware 2.15, to be written to:\n"
      "  usb-1  product 0x600A  firmware 2.10 -> 2.15\n"
      "  usb-2  product 0x600A  in its boot loader -> 2.15\n"
      "  usb-3  product 0x600A  firmware 2.24 -> 2.15\n"
      "    The file's firmware 2.15 is older than the receiver's 2.24.\n"
      "Update? [y/N] ";
  const Run no = Update(Dat(dat), {}, false, "n\n");
  EXPECT_EQ(no.code, kExitFailed);
  EXPECT_EQ(no.err.substr(0, question.size()), question);
  for (ReceiverModel* model : receivers_) EXPECT_EQ(model->Erases(), 0u);
  EXPECT_EQ(no.reason,
            "vantrel-update: usb-1: the update was cancelled at the version confirmation\n"
            "vantrel-update: usb-2: the update was cancelled at the version confirmation; the "
            "receiver stays in its boot loader, run the update again\n"
            "vantrel-update: usb-3: the update was cancelled at the version confirmation\n");

  const Run yes = Update(Dat(dat), {}, false, "y\n");
  EXPECT_EQ(yes.code, kExitOk) << yes.err;
  EXPECT_EQ(yes.err.substr(0, question.size()), question);
  for (ReceiverModel* model : receivers_) EXPECT_TRUE(Holds(*model, dat));
}

TEST_F(ManyReceiversTest, JsonFollowsEachReceiverStepByStepAndSumsUp) {
  Add(0x600A);
  Add(0x6011);
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const Run run = Update(Dat(dat), {}, /*json=*/true);
  ASSERT_EQ(run.code, kExitOk) << run.err;
  std::map<std::string, std::vector<std::string>> steps;  // by port, in order
  std::vector<nlohmann::json> docs;
  for (const std::string& line : Lines(run.out)) {
    docs.push_back(nlohmann::json::parse(line));
    const nlohmann::json& doc = docs.back();
    if (doc.at("event") == "summary") continue;
    std::string step = doc.at("event").get<std::string>() + " " + doc.at("stage").get<std::string>();
    if (doc.at("event") == "progress") step += " " + std::to_string(doc.at("percent").get<int>());
    if (doc.at("event") == "result") step += " " + doc.at("result").get<std::string>();
    steps[doc.at("port")].push_back(step);
  }
  std::vector<std::string> updated = {"step searching", "step ready",      "step switching",
                                      "step preparing", "step zone_query", "step erasing",
                                      "step writing"};
  // Once a block moves the bar to 1 % and then past each tenth.
  for (int percent : {1, 10, 20, 30, 40, 50, 60, 70, 80, 90}) {
    updated.push_back("progress writing " + std::to_string(percent));
  }
  // 100 comes once the receiver has confirmed the CRC.
  updated.insert(updated.end(), {"step finishing", "step crc_check", "progress crc_check 100",
                                 "step restarting", "step returning", "result returning succeeded"});
  EXPECT_EQ(steps["usb-1"], updated);
  EXPECT_EQ(steps["usb-2"],
            (std::vector<std::string>{"step searching", "result searching skipped"}));

  // The result carries the version the receiver came back with.
  for (const nlohmann::json& doc : docs) {
    if (doc.at("event") == "result" && doc.at("port") == "usb-1") {
      EXPECT_EQ(doc.at("firmware_after"), "2.15");
    }
  }
  ASSERT_FALSE(docs.empty());
  const nlohmann::json& summary = docs.back();
  EXPECT_EQ(summary.at("event"), "summary");
  EXPECT_EQ(summary.at("updated"), 1);
  ASSERT_EQ(summary.at("receivers").size(), 2u);
  const nlohmann::json& first = summary["receivers"][0];
  EXPECT_EQ(first.at("port"), "usb-1");
  EXPECT_EQ(first.at("product"), 0x600A);
  EXPECT_EQ(first.at("firmware_before"), "2.10");
  EXPECT_EQ(first.at("firmware_after"), "2.15");
  EXPECT_EQ(first.at("percent"), 100);
  EXPECT_EQ(first.at("result"), "succeeded");
  EXPECT_EQ(first.at("code"), "updated");
  EXPECT_EQ(first.at("mode"), "application");
  EXPECT_EQ(first.at("firmware_before_number"), 210);
  EXPECT_EQ(first.at("firmware_after_number"), 215);
  const nlohmann::json& second = summary["receivers"][1];
  EXPECT_EQ(second.at("result"), "skipped");
  EXPECT_EQ(second.at("code"), "other-product");
  // What the probe read is kept for a receiver skipped for its product.
  EXPECT_EQ(second.at("product"), 0x6011);
  EXPECT_EQ(second.at("firmware_before"), "2.10");
  EXPECT_EQ(second.at("reason"),
            "the firmware file is for product 0x600A, the receiver is product 0x6011");
  EXPECT_EQ(summary.at("code"), "done");
  EXPECT_EQ(summary.at("exit_status"), kExitOk);
  EXPECT_EQ(summary.at("skipped"), 1);
  // Every line names its receiver's port from the first, and the ready
  // line carries what the probe read.
  for (const nlohmann::json& doc : docs) {
    EXPECT_EQ(doc.at("schema_version"), 1);
    if (doc.at("event") == "summary") continue;
    EXPECT_TRUE(doc.at("port") == "usb-1" || doc.at("port") == "usb-2") << doc;
    if (doc.at("stage") == "ready") {
      EXPECT_EQ(doc.at("product"), 0x600A) << doc;
      EXPECT_EQ(doc.at("firmware_before"), "2.10") << doc;
    }
  }
}

// A bench's receivers are plugged in one after another: one that arrives
// shortly after the first is in the set --all takes, not left out.
TEST_F(ManyReceiversTest, AllTakesAReceiverPluggedInJustAfterTheFirst) {
  Add();
  ReceiverModel& late = Add();
  late.Unplug();
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const std::string file = Dat(dat);
  std::thread plug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    late.PlugIn();
  });
  const Run run = Update(file, {});
  plug.join();
  EXPECT_EQ(run.code, kExitOk) << run.err;
  for (ReceiverModel* model : receivers_) EXPECT_TRUE(Holds(*model, dat));
  EXPECT_NE(run.out.find("Updated: 2 of 2 receivers"), std::string::npos) << run.out;
}

TEST_F(ManyReceiversTest, AllReceiversOfAnotherProductAreSkippedNotFailed) {
  Add(0x6011);
  Add(0x6011);
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const Run run = Update(Dat(dat), {}, /*json=*/true);
  EXPECT_EQ(run.code, kExitOk) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  const nlohmann::json summary = nlohmann::json::parse(lines.back());
  EXPECT_EQ(summary.at("skipped"), 2);
  EXPECT_EQ(summary.at("exit_status"), kExitOk);
  // Said, but not as a failure's reason.
  EXPECT_EQ(run.reason, "");
  EXPECT_NE(run.err.find("no receiver present is product 0x600A, the file's"), std::string::npos);
  for (ReceiverModel* model : receivers_) EXPECT_EQ(model->Erases(), 0);
}

TEST_F(ManyReceiversTest, WithoutATerminalEachReceiverSaysItsStepsInOrder) {
  Add();
  Add(0x600A, ReceiverMode::Boot);
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const Run run = Update(Dat(dat), {});
  ASSERT_EQ(run.code, kExitOk) << run.err;
  std::map<std::string, std::vector<std::string>> said;
  for (const std::string& line : Lines(run.err)) {
    const size_t colon = line.find(": ");
    if (line.rfind("usb-", 0) == 0 && colon != std::string::npos) {
      said[line.substr(0, colon)].push_back(line.substr(colon + 2));
    }
  }
  std::vector<std::string> from_boot = {"opening", "asking its zone", "erasing", "writing"};
  for (int p = 1; p <= 90; p = p == 1 ? 10 : p + 10) {
    from_boot.push_back("progress " + std::to_string(p) + "%");
  }
  from_boot.insert(from_boot.end(), {"finishing", "checking the CRC", "progress 100%",
                                     "restarting", "waiting for its return", "updated"});
  std::vector<std::string> from_app = {"switching to its boot loader"};
  from_app.insert(from_app.end(), from_boot.begin(), from_boot.end());
  EXPECT_EQ(said["usb-1"], from_app);
  EXPECT_EQ(said["usb-2"], from_boot);
}

TEST_F(ManyReceiversTest, OnATerminalTheBoardEndsWithEveryReceiversLine) {
  Add();
  Add();
  env_.interactive = true;
  const DatFile dat = MakeDat(kNew, 0x600A, kZone, kRegion);
  const Run run = Update(Dat(dat), {});
  ASSERT_EQ(run.code, kExitOk) << run.err;
  // The board is redrawn in place; what stands after its last redraw:
  const size_t last = run.err.rfind("\x1b[J");
  ASSERT_NE(last, std::string::npos);
  const std::string bar = "[" + std::string(30, '#') + "] 100%  updated\n";
  EXPECT_EQ(run.err.substr(last + 3),
            "usb-1  product 0x600A  firmware 2.10 -> 2.15  " + bar +
                "usb-2  product 0x600A  firmware 2.10 -> 2.15  " + bar);
}

}  // namespace
