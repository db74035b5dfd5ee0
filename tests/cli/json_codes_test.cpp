// The JSON codes as a contract, in-process: each early end and each result
// a script tells apart, with its exit status and exactly one summary as the
// last line. The lines are kept for the schema test (json_output_test.py).
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "firmware/update_result.h"
#include "platform/record/sha256.h"
#include "platform/update_lock.h"
#include "protocol/command.h"

namespace {

struct Bench {
  SimHidBus bus;
  std::vector<ReceiverModel*> receivers;
  CliOptions options;
  CliEnvironment env;
  ProcessUpdateLocks locks;
  UpdateLockHold held;  // another updater's lock
  const char* answer = nullptr;  // typed on the terminal; null: --yes
  std::string older_file;        // a file older than the receivers' firmware
  std::string digest;            // the SHA-256 of the file updated with
};

// A receiver on its own port ("usb-<n>"), as a bench has them.
ReceiverModel& AddOnPort(Bench& s, int n, std::map<std::u16string, std::string>& ports) {
  SimReceiverPaths paths;
  // One digit is appended, so n must stay within 1 to 9. For n = 1 the instance is 9&1a2b3c&1, and
  // the two modes differ in their ids and in the ending &0000 or &0001.
  const std::u16string instance = u"9&1a2b3c&" + std::u16string(1, char16_t(u'0' + n));
  paths.app = SimHidBus::InterfacePath(0x3A7C, 0x3109, instance + u"&0000", u"&mi_00");
  paths.boot = SimHidBus::InterfacePath(0x3A7C, 0x3208, instance + u"&0001");
  // Both paths give the same port, so a receiver can be recognised after it changes mode and
  // appears under its other path.
  ports[paths.app] = ports[paths.boot] = "usb-" + std::to_string(n);
  ReceiverConfig config;
  config.app_zone_addr = kZone;
  config.next_version = 0x000000D7;
  ReceiverModel& model = s.bus.AddReceiver(config, paths);
  s.receivers.push_back(&model);
  return model;
}

}  // namespace

TEST(JsonCodes, EachEndHasItsCodeItsExitStatusAndOneSummary) {
  struct Case {
    const char* name;
    int receivers;                            // on usb-1, usb-2, ...
    std::function<void(Bench&)> arrange;      // faults, options, locks
    int status;
    const char* summary_code;
    std::vector<std::string> codes;           // each receiver's, in the summary
  };
  const auto fault = [](ReceiverFault f) {
    return [f](Bench& s) { s.receivers[0]->AddFault(f); };
  };
  const std::vector<Case> cases = {
      {"updated", 1, [](Bench&) {}, kExitOk, "done", {"updated"}},
      {"no receiver under --all", 0, [](Bench& s) { s.options.all = true; }, kExitFailed,
       "no-receiver", {}},
      {"not found", 0, [](Bench&) {}, kExitFailed, "done", {"not-found"}},
      {"no access under --all", 1,
       [](Bench& s) {
         SimDeviceFaults denied;
         denied.permission_denied = true;
         for (const SimDeviceInfo& d : s.bus.Devices()) s.bus.SetDeviceFaults(d.path, denied);
         s.options.all = true;
         s.env.access_diagnosis = [] { return std::string("a receiver is at ... (stub)"); };
       },
       kExitFailed, "no-access", {}},
      {"several present", 2, [](Bench&) {}, kExitFailed, "several-present", {}},
      {"busy", 1,
       [](Bench& s) {
         s.held = s.locks.TryLock("usb-1").hold;
         s.env.locks = &s.locks;
       },
       kExitFailed, "done", {"busy"}},
      {"declined", 1, [](Bench& s) { s.answer = "n\n"; }, kExitFailed, "done", {"declined"}},
      {"stopped", 1,
       [](Bench& s) {
         s.env.after_progress = [](int percent) {
           if (percent >= 30) std::raise(SIGTERM);
         };
       },
       128 + SIGTERM, "done", {"stopped"}},
      {"no boot loader", 1,
       fault({.action = FaultAction::Disappear, .code = CMD_ENTER_BOOT}), kExitFailed, "done",
       {"no-boot-loader"}},
      {"write failed", 1, fault({.action = FaultAction::Disappear, .code = 3, .from_nth = 20}),
       kExitFailed, "done", {"write-failed"}},
      {"CRC mismatch", 1, fault({.action = FaultAction::CorruptCrc, .code = 195}), kExitFailed,
       "done", {"crc-mismatch"}},
      {"not back", 1, fault({.action = FaultAction::Disappear, .code = 7}), kExitNotBack, "done",
       {"not-back"}},
      {"a port not found", 1,
       [](Bench& s) { s.options.ports = {"usb-1", "usb-9"}; }, kExitFailed, "done",
       {"not-updated", "not-found"}},
      // A dry run asks nothing, touches nothing, and fails only where the
      // update would.
      {"dry run", 1, [](Bench& s) { s.options.dry_run = true; }, kExitOk, "done",
       {"would-update"}},
      {"dry run, a receiver held by another updater", 2,
       [](Bench& s) {
         s.options.dry_run = true;
         s.options.all = true;
         s.held = s.locks.TryLock("usb-2").hold;
         s.env.locks = &s.locks;
       },
       kExitFailed, "done", {"would-update", "busy"}},
      {"dry run, the file older than the receiver's", 1,
       [](Bench& s) {
         s.options.dry_run = true;
         s.options.file = s.older_file;
       },
       kExitFailed, "done", {"older"}},
      {"dry run, the older file allowed", 1,
       [](Bench& s) {
         s.options.dry_run = true;
         s.options.allow_older = true;
         s.options.file = s.older_file;
       },
       kExitOk, "done", {"would-update"}},
      {"a wrong digest", 1,
       [](Bench& s) { s.options.sha256 = std::string(64, 'a'); }, kExitFailed,
       "digest-mismatch", {}},
      {"a wrong digest in a dry run", 1,
       [](Bench& s) {
         s.options.sha256 = std::string(64, 'a');
         s.options.dry_run = true;
       },
       kExitFailed, "digest-mismatch", {}},
      {"the file's digest", 1, [](Bench& s) { s.options.sha256 = s.digest; }, kExitOk, "done",
       {"updated"}},
  };
  TempDir dir;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  const std::string file = Utf16ToUtf8(WriteDat(dir, "fw.dat", dat));
  const std::string older =
      Utf16ToUtf8(WriteDat(dir, "old.dat", MakeDat(0x000000C8, 0x600A, kZone, kRegion)));
  const std::vector<uint8_t> bytes = DatBytes(dat);
  const std::string digest = Sha256Hex(bytes.data(), bytes.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench s;
    s.older_file = older;
    s.digest = digest;
    std::map<std::u16string, std::string> ports;
    for (int n = 1; n <= c.receivers; ++n) AddOnPort(s, n, ports);
    s.env.port_of = [&ports](const std::u16string& path) {
      const auto it = ports.find(path);
      return it == ports.end() ? std::string() : it->second;
    };
    s.env.erase_wait_limit_ms = 300;
    s.options.command = CliOptions::Command::Update;
    s.options.file = file;
    s.options.json = true;
    s.options.wait_seconds = 1;
    c.arrange(s);
    s.options.yes = s.answer == nullptr;
    const CliRun run = RunCliUpdate(s.options, s.bus, s.env, s.answer);
    // A dry run or a wrong digest switches no receiver.
    for (ReceiverModel* r : s.receivers) {
      if (s.options.dry_run || c.summary_code == std::string("digest-mismatch")) {
        EXPECT_EQ(r->CommandCount(CMD_ENTER_BOOT), 0u);
      }
    }
    EXPECT_EQ(run.code, c.status) << run.err;

    std::vector<nlohmann::json> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_FALSE(lines.empty()) << run.err;
    size_t summaries = 0;
    for (const nlohmann::json& line : lines) summaries += line.at("event") == "summary";
    EXPECT_EQ(summaries, 1u) << run.out;
    const nlohmann::json& summary = lines.back();
    EXPECT_EQ(summary.at("event"), "summary") << run.out;
    EXPECT_EQ(summary.at("code"), c.summary_code) << summary;
    EXPECT_EQ(summary.at("exit_status"), run.code) << summary;
    std::vector<std::string> codes;
    for (const nlohmann::json& r : summary.at("receivers")) codes.push_back(r.at("code"));
    EXPECT_EQ(codes, c.codes) << summary;
    EXPECT_EQ(summary.at("dry_run"), s.options.dry_run) << summary;
    if (s.options.file == file) {
      EXPECT_EQ(summary.at("firmware_file_sha256"), digest);
    }
    if (c.summary_code == std::string("digest-mismatch")) {
      // Both digests named, the file's and the one asked for.
      const std::string reason = summary.at("reason");
      EXPECT_NE(reason.find(digest), std::string::npos) << reason;
      EXPECT_NE(reason.find(std::string(64, 'a')), std::string::npos) << reason;
    }
  }
}

// A dry run sends each receiver the probe and nothing else: the reports of
// an update declined at its question, no switch, no erase; and it keeps no
// lock, so that an update run after it goes ahead.
TEST(JsonCodes, ADryRunSendsTheProbeAlone) {
  TempDir dir;
  const std::string file =
      Utf16ToUtf8(WriteDat(dir, "fw.dat", MakeDat(0x000000D7, 0x600A, kZone, kRegion)));
  const auto bench = [&](Bench& s, std::map<std::u16string, std::string>& ports) {
    for (int n = 1; n <= 2; ++n) AddOnPort(s, n, ports);
    s.env.port_of = [&ports](const std::u16string& path) {
      const auto it = ports.find(path);
      return it == ports.end() ? std::string() : it->second;
    };
    s.env.locks = &s.locks;
    s.options.command = CliOptions::Command::Update;
    s.options.file = file;
    s.options.ports = {"usb-1", "usb-2"};
    s.options.wait_seconds = 1;
  };
  std::map<std::u16string, std::string> declined_ports;
  Bench declined;
  bench(declined, declined_ports);
  EXPECT_EQ(RunCliUpdate(declined.options, declined.bus, declined.env, "n\n").code, kExitFailed);

  std::map<std::u16string, std::string> ports;
  Bench s;
  bench(s, ports);
  // No --yes and no terminal: a dry run asks nothing.
  s.options.dry_run = true;
  const CliRun dry = RunCliUpdate(s.options, s.bus, s.env, nullptr);
  EXPECT_EQ(dry.code, kExitOk) << dry.err;
  for (size_t i = 0; i < s.receivers.size(); ++i) {
    SCOPED_TRACE(i);
    const ReceiverModel& r = *s.receivers[i];
    EXPECT_FALSE(r.OutputLog().empty());
    EXPECT_EQ(r.OutputLog(), declined.receivers[i]->OutputLog());
    EXPECT_EQ(r.CommandCount(CMD_ENTER_BOOT), 0u);
    EXPECT_EQ(r.Erases(), 0u);
    EXPECT_EQ(r.Mode(), ReceiverMode::Application);
  }
  // Its table says what the update would do to each, and that none was touched.
  EXPECT_NE(dry.out.find("usb-1  product 0x600A  firmware 2.10 -> 2.15  would update\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("Would update: 2 of 2 receivers; none was touched"), std::string::npos)
      << dry.out;

  s.options.dry_run = false;
  s.options.yes = true;
  const CliRun real = RunCliUpdate(s.options, s.bus, s.env, nullptr);
  EXPECT_EQ(real.code, kExitOk) << real.err;
  for (ReceiverModel* r : s.receivers) EXPECT_EQ(r->CommandCount(CMD_ENTER_BOOT), 1u);
}

// The table of ends and the shipped schema list the same codes, each once,
// and every code is found by its own entry.
TEST(JsonCodes, TheTableOfEndsIsTheSchemasList) {
  std::ifstream in(VU_SCHEMA_PATH);
  ASSERT_TRUE(in) << VU_SCHEMA_PATH;
  const nlohmann::json schema = nlohmann::json::parse(in);
  std::set<std::string> listed;
  for (const nlohmann::json& code : schema.at("definitions").at("result_code").at("enum")) {
    listed.insert(code.get<std::string>());
  }
  std::set<std::string> tabled;
  for (const UpdateResult& entry : UpdateResults()) {
    EXPECT_TRUE(tabled.insert(entry.json).second) << "twice in the table: " << entry.json;
    EXPECT_EQ(ResultOf(entry.code).json, std::string(entry.json));
  }
  EXPECT_EQ(tabled, listed);
}

// A dry run of a receiver found in its boot loader says it would write it,
// and that it stays there: a dry run does not bring it back.
TEST(JsonCodes, ADryRunOfAReceiverInItsBootLoaderSaysItStaysThere) {
  TempDir dir;
  const std::string file =
      Utf16ToUtf8(WriteDat(dir, "fw.dat", MakeDat(0x000000D7, 0x600A, kZone, kRegion)));
  SimHidBus bus;
  ReceiverConfig config;
  config.app_zone_addr = kZone;
  config.start_mode = ReceiverMode::Boot;
  ReceiverModel& model = bus.AddReceiver(config);
  const std::vector<uint8_t> zone = model.Zone();
  CliOptions options;
  options.command = CliOptions::Command::Update;
  options.file = file;
  options.json = true;
  options.dry_run = true;
  options.wait_seconds = 1;
  CliEnvironment env;
  const CliRun run = RunCliUpdate(options, bus, env, nullptr);
  EXPECT_EQ(run.code, kExitOk) << run.err;
  std::string last;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) last = line;
  const nlohmann::json summary = nlohmann::json::parse(last);
  ASSERT_EQ(summary.at("receivers").size(), 1u) << summary;
  const nlohmann::json& r = summary.at("receivers")[0];
  EXPECT_EQ(r.at("mode"), "boot") << r;
  EXPECT_EQ(r.at("code"), "would-update") << r;
  EXPECT_EQ(r.at("left_in_boot_loader"), true) << r;
  EXPECT_EQ(model.Mode(), ReceiverMode::Boot);
  EXPECT_EQ(model.Erases(), 0u);
  EXPECT_EQ(model.Zone(), zone);
}
