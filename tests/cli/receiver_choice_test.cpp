// Which receiver the command line shows and updates when there are several:
// `list` with each node and port (as text and as JSON), `info` as JSON, and
// `update` that refuses to guess and, given a port, updates that receiver
// alone through its restart into the boot loader and back.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/receivers.h"
#include "cli/cli_fixture.h"
#include "hid/hid.h"
#include "platform/port_filter.h"
#include "platform/sim/sim_hid_bus.h"

namespace {

// Two receivers on two ports: a 0x600A in application mode on "usb-1" and a
// 0x6011 in boot mode on "usb-2". Each keeps its port in both modes, as a
// receiver does in its USB port.
class ReceiverChoiceTest : public ::testing::Test {
 protected:
  ReceiverChoiceTest() {
    first_ = &AddOnPort("usb-1", 1, 0x600A, ReceiverMode::Application);
    second_ = &AddOnPort("usb-2", 2, 0x6011, ReceiverMode::Boot);
    zones_[first_] = first_->Zone();
    zones_[second_] = second_->Zone();
    env_.port_of = [this](const std::u16string& path) {
      const auto it = ports_.find(path);
      return it == ports_.end() ? std::string() : it->second;
    };
  }

  ReceiverModel& AddOnPort(const std::string& port, int n, uint16_t code, ReceiverMode mode) {
    SimReceiverPaths paths;
    const std::u16string instance = u"9&1a2b3c&" + std::u16string(1, char16_t(u'0' + n));
    paths.app = SimHidBus::InterfacePath(0x3A7C, 0x3109, instance + u"&0000", u"&mi_00");
    paths.boot = SimHidBus::InterfacePath(0x3A7C, 0x3208, instance + u"&0001");
    ports_[paths.app] = port;
    ports_[paths.boot] = port;
    nodes_[port] = {Utf16ToUtf8(paths.app), Utf16ToUtf8(paths.boot)};
    ReceiverConfig config;
    config.product_code = code;
    config.start_mode = mode;
    config.app_zone_addr = kZone;
    config.next_version = 0x000000D7;
    return bus_.AddReceiver(config, paths);
  }

  template <typename F>
  CliRun Capture(F body) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    env_.out = out;
    env_.err = err;
    env_.in = nullptr;
    CliRun run;
    run.code = body();
    run.out = Contents(out);
    run.err = Contents(err);
    std::fclose(out);
    std::fclose(err);
    return run;
  }

  CliRun Update(const std::string& file, const std::string& port) {
    CliOptions options;
    options.command = CliOptions::Command::Update;
    options.file = file;
    options.yes = true;
    options.wait_seconds = 2;
    options.port = port;
    env_.erase_wait_limit_ms = 500;
    return Capture([&] { return RunUpdate(options, bus_, env_); });
  }

  bool Untouched(const ReceiverModel& model) const {
    return model.Zone() == zones_.at(&model) && model.Erases() == 0 &&
           model.CommandCount(12) == 0;
  }

  TempDir dir_;
  SimHidBus bus_;
  std::map<std::u16string, std::string> ports_;
  std::map<std::string, std::pair<std::string, std::string>> nodes_;  // app, boot
  std::map<const ReceiverModel*, std::vector<uint8_t>> zones_;  // as they started
  ReceiverModel* first_;
  ReceiverModel* second_;
  CliEnvironment env_;
};

TEST_F(ReceiverChoiceTest, ListShowsEachReceiverWithItsNodeAndPort) {
  const CliRun run = Capture([&] { return RunList(bus_, env_); });
  EXPECT_EQ(run.code, kExitOk);
  EXPECT_EQ(run.out, nodes_["usb-1"].first +
                         "  port usb-1  application mode  product 0x600A  firmware 2.10\n" +
                         nodes_["usb-2"].second + "  port usb-2  boot mode  product 0x6011\n");
}

TEST_F(ReceiverChoiceTest, ListOnAPortShowsThatReceiverAlone) {
  const CliRun run = Capture([&] { return RunList(bus_, env_, /*json=*/false, "usb-2"); });
  EXPECT_EQ(run.code, kExitOk);
  EXPECT_EQ(run.out, nodes_["usb-2"].second + "  port usb-2  boot mode  product 0x6011\n");
}

TEST_F(ReceiverChoiceTest, ListAsJsonIsOneDocumentWithEveryField) {
  const CliRun run = Capture([&] { return RunList(bus_, env_, /*json=*/true); });
  KeepJsonDocument("list", run.out);
  EXPECT_EQ(run.code, kExitOk);
  EXPECT_EQ(run.err, "");
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  ASSERT_EQ(doc.at("receivers").size(), 2u);
  const nlohmann::json& app = doc["receivers"][0];
  EXPECT_EQ(app.at("node"), nodes_["usb-1"].first);
  EXPECT_EQ(app.at("port"), "usb-1");
  EXPECT_EQ(app.at("mode"), "application");
  EXPECT_EQ(app.at("vendor_id"), 0x3A7C);
  EXPECT_EQ(app.at("product_id"), 0x3109);
  EXPECT_EQ(app.at("status"), "answered");
  EXPECT_EQ(app.at("product_code"), 0x600A);
  EXPECT_EQ(app.at("firmware_version"), 0xD2);
  EXPECT_EQ(app.at("firmware_version_text"), "2.10");
  const nlohmann::json& boot = doc["receivers"][1];
  EXPECT_EQ(boot.at("node"), nodes_["usb-2"].second);
  EXPECT_EQ(boot.at("mode"), "boot");
  EXPECT_EQ(boot.at("product_id"), 0x3208);
  EXPECT_EQ(boot.at("product_code"), 0x6011);
  // A boot loader has no firmware version to tell.
  EXPECT_TRUE(boot.at("firmware_version").is_null());
  EXPECT_TRUE(boot.at("firmware_version_text").is_null());
}

// The kernel's port names are bytes: one that is not UTF-8 must not end the
// program while it writes the JSON document; the byte becomes U+FFFD.
TEST_F(ReceiverChoiceTest, ListAsJsonSurvivesAPortNameThatIsNotUtf8) {
  AddOnPort("usb-\xFF", 3, 0x600A, ReceiverMode::Application);
  const CliRun run = Capture([&] { return RunList(bus_, env_, /*json=*/true); });
  KeepJsonDocument("list", run.out);
  EXPECT_EQ(run.code, kExitOk);
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  ASSERT_EQ(doc.at("receivers").size(), 3u);
  EXPECT_EQ(doc["receivers"][2].at("port"), "usb-\xEF\xBF\xBD");
  EXPECT_EQ(doc["receivers"][2].at("firmware_version_text"), "2.10");
}

// Receivers this user may not open (the bus's permission fault): each
// listed with its own node and port, in text and JSON; what to do said once
// on the error stream; a failure when none could be opened, not when one
// could; no receiver at all is an empty list and no failure.
TEST_F(ReceiverChoiceTest, ListShowsEachReceiverThatCannotBeOpenedWithItsNodeAndPort) {
  env_.access_advice = [] { return std::string("ADVICE"); };
  const auto deny = [&](const std::string& node) {
    SimDeviceFaults faults;
    faults.permission_denied = true;
    bus_.SetDeviceFaults(Utf8ToUtf16(node), faults);
  };
  deny(nodes_["usb-2"].second);
  const std::string usb1 =
      nodes_["usb-1"].first + "  port usb-1  application mode  product 0x600A  firmware 2.10\n";
  const std::string usb2 =
      nodes_["usb-2"].second + "  port usb-2  boot mode  (cannot be opened: no permission)\n";
  const CliRun one = Capture([&] { return RunList(bus_, env_); });
  EXPECT_EQ(one.code, kExitOk);
  EXPECT_EQ(one.out, usb1 + usb2);
  EXPECT_EQ(one.err,
            "vantrel-update: a receiver is present that this user may not open; ADVICE\n");

  deny(nodes_["usb-1"].first);
  const CliRun both = Capture([&] { return RunList(bus_, env_); });
  EXPECT_EQ(both.code, kExitFailed);
  EXPECT_EQ(both.out, nodes_["usb-1"].first +
                          "  port usb-1  application mode  (cannot be opened: no permission)\n" +
                          usb2);
  EXPECT_EQ(both.err,
            "vantrel-update: 2 receivers are present that this user may not open; ADVICE\n");

  const CliRun json = Capture([&] { return RunList(bus_, env_, /*json=*/true); });
  KeepJsonDocument("list", json.out);
  EXPECT_EQ(json.code, kExitFailed);
  EXPECT_EQ(json.err, both.err);
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc.at("receivers").size(), 2u);
  for (const auto& [i, port, node] :
       {std::tuple{0, "usb-1", nodes_["usb-1"].first}, {1, "usb-2", nodes_["usb-2"].second}}) {
    const nlohmann::json& r = doc["receivers"][static_cast<size_t>(i)];
    EXPECT_EQ(r.at("status"), "cannot_open") << r;
    EXPECT_EQ(r.at("port"), port) << r;
    EXPECT_EQ(r.at("node"), node) << r;
    EXPECT_TRUE(r.at("product_code").is_null()) << r;
  }

  // On a port, that receiver alone.
  const CliRun on_port = Capture([&] { return RunList(bus_, env_, /*json=*/false, "usb-2"); });
  EXPECT_EQ(on_port.code, kExitFailed);
  EXPECT_EQ(on_port.out, usb2);
}

// An update on a port names that port's receiver, not the first one the
// system has that this user may not open.
TEST_F(ReceiverChoiceTest, UpdateOnAPortNamesItsOwnReceiverThatCannotBeOpened) {
  env_.access_advice = [] { return std::string("ADVICE"); };
  SimDeviceFaults faults;
  faults.permission_denied = true;
  bus_.SetDeviceFaults(Utf8ToUtf16(nodes_["usb-1"].first), faults);
  bus_.SetDeviceFaults(Utf8ToUtf16(nodes_["usb-2"].second), faults);
  const std::string file =
      Utf16ToUtf8(WriteDat(dir_, "fw.dat", MakeDat(0x000000D7, 0x6011, kZone, kRegion)));
  const CliRun run = Update(file, "usb-2");
  EXPECT_EQ(run.code, kExitFailed);
  EXPECT_EQ(run.err, "vantrel-update: a receiver is at " + nodes_["usb-2"].second +
                         " but this user may not open it; ADVICE\n");
  EXPECT_TRUE(Untouched(*first_));
  EXPECT_TRUE(Untouched(*second_));
}

TEST(ListJson, NoReceiverIsAnEmptyListAndNoFailure) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    SimHidBus bus;
    CliEnvironment none;
    none.out = std::tmpfile();
    none.err = std::tmpfile();
    EXPECT_EQ(RunList(bus, none, json), kExitOk);
    EXPECT_EQ(Contents(none.out), json ? "{\n  \"receivers\": []\n}\n" : "no receiver found\n");
    EXPECT_EQ(Contents(none.err), "");
    std::fclose(none.out);
    std::fclose(none.err);
  }
}

TEST_F(ReceiverChoiceTest, InfoAsJsonCarriesTheHeaderFields) {
  struct Case {
    const char* name;
    DatFile dat;
    bool supported_type;
    bool updatable;
  };
  DatFile beta = MakeDat(0x000300D7, 0x6011, kZone, kRegion);
  DatFile foreign = MakeDat(0x000000D7, 0x1234, kZone, kRegion);
  DatFile cut = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  cut.cut_to = kFirmwareHeaderSize + kZone + 10;
  const Case cases[] = {
      {"beta", beta, true, true},
      // update refuses it before the receiver: so does info.
      {"foreign type", foreign, false, false},
      {"image past the end of the file", cut, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Utf16ToUtf8(WriteDat(dir_, "fw.dat", c.dat));
    const CliRun run = Capture([&] { return RunInfo(path, env_, /*json=*/true); });
    KeepJsonDocument("info", run.out);
    // A file an update would refuse is a failure, its document written.
    ASSERT_EQ(run.code, c.updatable ? kExitOk : kExitFailed) << run.err;
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    const uint64_t size = c.dat.cut_to.value_or(kFirmwareHeaderSize + c.dat.image.size());
    EXPECT_EQ(doc.at("file"), path);
    EXPECT_EQ(doc.at("file_name_replaced"), false);
    EXPECT_EQ(doc.at("size"), size);
    EXPECT_EQ(doc.at("version"), c.dat.header.version);
    EXPECT_EQ(doc.at("beta"), c.dat.header.version >> 16);
    EXPECT_EQ(doc.at("type"), c.dat.header.firmware_type);
    EXPECT_EQ(doc.at("image_end"), c.dat.header.image_end);
    EXPECT_EQ(doc.at("image_bytes"), size - kFirmwareHeaderSize);
    EXPECT_EQ(doc.at("supported_type"), c.supported_type);
    EXPECT_EQ(doc.at("updatable"), c.updatable);
  }
}

TEST_F(ReceiverChoiceTest, UpdateRefusesToChooseAmongSeveralAndNamesThem) {
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  const CliRun run = Update(Utf16ToUtf8(WriteDat(dir_, "fw.dat", dat)), "");
  EXPECT_EQ(run.code, kExitFailed);
  EXPECT_EQ(run.err, "vantrel-update: 2 receivers are present; choose one with --port PORT, or all of "
            "them with --all:\n  " +
                         nodes_["usb-1"].first + "  port usb-1\n  " + nodes_["usb-2"].second +
                         "  port usb-2\n");
  EXPECT_TRUE(Untouched(*first_));
  EXPECT_TRUE(Untouched(*second_));
}

TEST_F(ReceiverChoiceTest, UpdateOnAPortUpdatesThatReceiverAloneThroughItsRestart) {
  // The one in application mode: it leaves the bus, comes back as its boot
  // loader under another path on the same port, and back again.
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  const CliRun run = Update(Utf16ToUtf8(WriteDat(dir_, "fw.dat", dat)), "usb-1");
  EXPECT_EQ(run.code, kExitOk) << run.err;
  EXPECT_EQ(first_->CommandCount(12), 1u);
  EXPECT_EQ(first_->Mode(), ReceiverMode::Application);
  const auto zone = first_->Zone();
  EXPECT_TRUE(std::equal(dat.image.begin() + kZone, dat.image.end(), zone.begin()));
  EXPECT_TRUE(Untouched(*second_));
  EXPECT_EQ(second_->Mode(), ReceiverMode::Boot);
}

TEST_F(ReceiverChoiceTest, UpdateOnAPortWithNoReceiverWaitsAndSaysWhichPort) {
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  const CliRun run = Update(Utf16ToUtf8(WriteDat(dir_, "fw.dat", dat)), "usb-9");
  EXPECT_EQ(run.code, kExitFailed);
  EXPECT_EQ(run.err, "vantrel-update: no receiver found on port usb-9 (waited 2 s)\n");
  // A port from the command line is shown escaped, like a file name.
  const CliRun odd = Update(Utf16ToUtf8(WriteDat(dir_, "fw.dat", dat)), "usb\x1b[2J");
  EXPECT_EQ(odd.err, "vantrel-update: no receiver found on port usb\\x1B[2J (waited 2 s)\n");
  EXPECT_TRUE(Untouched(*first_));
  EXPECT_TRUE(Untouched(*second_));
}

}  // namespace

// A receiver found first on a later port is listed after the earlier port:
// by port, as a bench is laid out.
TEST_F(ReceiverChoiceTest, ListIsInTheOrderOfThePorts) {
  AddOnPort("usb-0", 3, 0x600A, ReceiverMode::Application);
  const CliRun run = Capture([&] { return RunList(bus_, env_); });
  EXPECT_EQ(run.code, kExitOk);
  std::vector<std::string> ports;
  for (size_t at = run.out.find("  port "); at != std::string::npos;
       at = run.out.find("  port ", at + 1)) {
    ports.push_back(run.out.substr(at + 7, 5));
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"usb-0", "usb-1", "usb-2"})) << run.out;
}

// The search, `list` and the port filter walk the interfaces alike: through
// a detail fetch that never succeeds, or a detail buffer that cannot be had
// again, none of them sees a receiver the others miss.
TEST(InterfaceWalk, TheSearchTheListAndThePortFilterSeeTheSameReceivers) {
  const auto device = [](uint16_t pid, const std::u16string& instance) {
    return SimDeviceInfo{SimHidBus::InterfacePath(0x3A7C, pid, instance), 0x3A7C, pid};
  };
  // A short path first, so the receivers' longer ones need a second buffer.
  const SimDeviceInfo other{SimHidBus::InterfacePath(0x046D, 0xC31C, u"k"), 0x046D, 0xC31C};
  const SimDeviceInfo a = device(0x3109, u"a" + std::u16string(60, u'1'));
  const SimDeviceInfo b = device(0x3208, u"b" + std::u16string(90, u'2'));
  const PortOfPath port_of = [&](const std::u16string& path) {
    return path == a.path ? std::string("usb-1") : path == b.path ? "usb-2" : "";
  };
  struct Case {
    const char* name;
    std::function<void(SimHidBus&)> fault;
    std::vector<std::u16string> seen;  // the receivers, in enumeration order
  } cases[] = {
      {"no fault", [](SimHidBus&) {}, {a.path, b.path}},
      {"the first receiver's detail never comes",
       [&](SimHidBus& bus) { bus.SetDeviceFaults(a.path, {.detail_fails = true}); }, {b.path}},
      {"no second detail buffer",
       [](SimHidBus& bus) { bus.SetFaults({.alloc_detail_fails_from = 2}); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidBus bus;
    for (const SimDeviceInfo& d : {other, a, b}) bus.AddDevice(d);
    c.fault(bus);

    std::vector<std::u16string> listed;
    for (const ReceiverEntry& r : FindReceivers(bus, port_of)) listed.push_back(r.path);
    EXPECT_EQ(listed, c.seen);

    CHid hid(bus);
    EXPECT_EQ(hid.Connect(), c.seen.empty() ? 0 : 1);
    if (!c.seen.empty()) {
      EXPECT_EQ(hid.DevicePath(), c.seen.front());
    }

    for (const auto& [port, path] : {std::pair{"usb-1", a.path}, std::pair{"usb-2", b.path}}) {
      PortFilteredHidPlatform on_port(bus, port, port_of);
      CHid filtered(on_port);
      const bool expected = std::find(c.seen.begin(), c.seen.end(), path) != c.seen.end();
      EXPECT_EQ(filtered.Connect(), expected ? 1 : 0) << port;
      if (expected) {
        EXPECT_EQ(filtered.DevicePath(), path) << port;
      }
    }
    const auto stats = bus.Stats();
    EXPECT_EQ(stats.open_handles, 0u);
    EXPECT_EQ(stats.detail_buffers_live, 0u);
    EXPECT_EQ(stats.interface_sets_live, 0u);
  }
}
