// Where an update that ends before the erase leaves the receiver, as the
// command line says it (its reason and the JSON summary's field) beside what
// the receiver's own record and `list` show: a receiver replugged between
// the switch and the erase, and a file that only the zone's address makes
// unwritable.
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "cli/cli_fixture.h"
#include "app/receiver_update.h"
#include "protocol/command.h"

namespace {

struct LeftCase {
  const char* name;
  uint32_t region;         // the file's image from the zone on
  bool replug_at_preparing;
  const char* code;        // the receiver's code in the summary
  bool left_in_boot_loader;
  ReceiverMode mode;       // where the receiver is at the end
  uint32_t resets;         // restarts sent
  const char* words;       // in the reason
  const char* not_words;   // never in the reason
};

const LeftCase kLeftCases[] = {
    {"replugged between the switch and the erase", kRegion, true, "open-failed", false,
     ReceiverMode::Application, 0, "application mode", "stays in its boot loader"},
    {"a region shorter than the CRC check from this zone on", 0x800, false, "zone-refused",
     false, ReceiverMode::Application, 1, "application mode", "stays in its boot loader"},
};

std::string ListJson(SimHidBus& bus) {
  CliEnvironment env;
  std::FILE* out = std::tmpfile();
  env.out = out;
  env.err = stderr;
  RunList(bus, env, /*json=*/true);
  std::string text = Contents(out);
  std::fclose(out);
  return text;
}

}  // namespace

TEST(ReceiverLeft, TheEndSaysWhereTheReceiverIs) {
  for (const bool json : {false, true}) {
    for (const LeftCase& c : kLeftCases) {
      SCOPED_TRACE(std::string(c.name) + (json ? " (--json)" : ""));
      TempDir dir;
      const std::string file =
          Utf16ToUtf8(WriteDat(dir, "fw.dat", MakeDat(0x000000D7, 0x600A, kZone, c.region)));
      SimHidBus bus;
      ReceiverConfig config = TestReceiver();
      config.app_zone_addr = kZone;
      ReceiverModel& model = bus.AddReceiver(config);
      CliOptions options;
      options.command = CliOptions::Command::Update;
      options.file = file;
      options.yes = true;
      options.allow_reinstall = true;
      options.wait_seconds = 2;
      options.json = json;
      CliEnvironment env;
      env.erase_wait_limit_ms = 300;
      if (c.replug_at_preparing) {
        env.after_step = [&](ReceiverStep step) {
          if (step != ReceiverStep::Preparing) return;
          model.Unplug();
          model.PlugIn();  // never erased: it starts its application
          ASSERT_TRUE(model.WaitForBus(ReceiverMode::Application, 2000));
        };
      }
      const CliRun run = RunCliUpdate(options, bus, env, nullptr);
      EXPECT_EQ(run.code, kExitFailed) << run.err;
      EXPECT_EQ(model.Erases(), 0u);
      EXPECT_EQ(model.CommandCount(CMD_RESET), c.resets);
      EXPECT_EQ(model.Mode(), c.mode);
      if (json) {
        std::istringstream in(run.out);
        nlohmann::json summary;
        for (std::string line; std::getline(in, line);) summary = nlohmann::json::parse(line);
        ASSERT_EQ(summary.at("event"), "summary") << run.out;
        const nlohmann::json& r = summary.at("receivers").at(0);
        EXPECT_EQ(r.at("code"), c.code) << r;
        EXPECT_EQ(r.at("left_in_boot_loader"), c.left_in_boot_loader) << r;
        const std::string reason = r.at("reason");
        EXPECT_NE(reason.find(c.words), std::string::npos) << reason;
        EXPECT_EQ(reason.find(c.not_words), std::string::npos) << reason;
      } else {
        EXPECT_NE(run.reason.find(c.words), std::string::npos) << run.reason;
        EXPECT_EQ(run.reason.find(c.not_words), std::string::npos) << run.reason;
      }
      // What `list` then shows agrees.
      const nlohmann::json listed = nlohmann::json::parse(ListJson(bus));
      ASSERT_EQ(listed.at("receivers").size(), 1u) << listed;
      EXPECT_EQ(listed.at("receivers").at(0).at("mode"),
                c.mode == ReceiverMode::Application ? "application" : "boot")
          << listed;
    }
  }
}
