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
};

// A receiver on its own port ("usb-<n>"), as a bench has them.
ReceiverModel& AddOnPort(Bench& s, int n, std::map<std::u16string, std::string>& ports) {
  SimReceiverPaths paths;
  const std::u16string instance = u"9&1a2b3c&" + std::u16string(1, char16_t(u'0' + n));
  paths.app = SimHidBus::InterfacePath(0x3A7C, 0x3109, instance + u"&0000", u"&mi_00");
  paths.boot = SimHidBus::InterfacePath(0x3A7C, 0x3208, instance + u"&0001");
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
  };
  TempDir dir;
  const std::string file =
      Utf16ToUtf8(WriteDat(dir, "fw.dat", MakeDat(0x000000D7, 0x600A, kZone, kRegion)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench s;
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
  }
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
