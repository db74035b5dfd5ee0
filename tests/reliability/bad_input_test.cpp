// Files a user may pick by mistake, through the command line and through the
// dialog: each ends with a clear message (or, for the dialog, the silence
// the dialog keeps for a file it cannot open), a failure, no erase, no
// switch where the check needs no receiver, and an end of its own. Names the
// update cannot use are refused before the receiver is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli_fixture.h"
#include "firmware/update_outcome.h"
#include "protocol/transactions.h"
#include "ui/lang.h"

namespace {

struct BadFile {
  const char* name;
  // Makes the file in `dir` and returns its name.
  std::function<std::string(const TempDir& dir)> make;
  std::string cli_reason;      // part of the command line's reason
  bool cli_switched;           // the check needs the receiver in boot mode
  std::u16string dialog_text;  // the dialog's message; empty: none
};

std::string Write(const TempDir& dir, const std::string& name, const DatFile& dat) {
  return WriteDatIn(dir, name, dat).string();
}

DatFile Good() { return MakeDat(0x000000D7, 0x600A, kZone, kRegion); }

std::function<std::string(const TempDir&)> Header(uint32_t image_end) {
  return [=](const TempDir& dir) {
    DatFile dat = Good();
    dat.header.image_end = image_end;
    return Write(dir, "fw.dat", dat);
  };
}

std::function<std::string(const TempDir&)> Bytes(size_t n) {
  return [=](const TempDir& dir) {
    DatFile dat = Good();
    dat.cut_to = n;
    return Write(dir, "fw.dat", dat);
  };
}

std::vector<BadFile> BadFiles() {
  const std::string before_switch;
  std::vector<BadFile> files = {
      {"missing", [](const TempDir& d) { return (d.Path() / "missing.dat").string(); },
       "no such file", false, u""},
      {"a directory",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.Path() / "dir.dat");
         return (d.Path() / "dir.dat").string();
       },
       "is a directory, not a firmware file", false, u""},
      {"a device node", [](const TempDir&) { return std::string("/dev/zero"); },
       "is a character device, not a firmware file", false, u""},
      {"a FIFO",
       [](const TempDir& d) {
         const auto p = d.Path() / "pipe.dat";
         ::mkfifo(p.c_str(), 0600);
         return p.string();
       },
       "is a FIFO, not a firmware file", false, u""},
      {"empty", Bytes(0), "too short for a firmware header", false,
       u"The firmware file is too short!\n"},
      {"28 bytes: a header and no image", Bytes(28),
       DescribeFileVerdict(FileVerdict::PastEndOfFile), false,
       u"The firmware file is too short!\n"},
      {"image_end 0", Header(0), DescribeFileVerdict(FileVerdict::NoImage), false, u""},
      // Also before this receiver's zone, which the dialog knows.
      {"image_end below the CRC range", Header(4095),
       DescribeFileVerdict(FileVerdict::ShorterThanCrcRange), false,
       u"The firmware image does not reach the application zone!\n"},
      {"image_end before the zone", Header(kZone - 1),
       DescribeFileVerdict(FileVerdict::NoImage), true,
       u"The firmware image does not reach the application zone!\n"},
      {"region below the CRC range", Header(kZone + 4095),
       DescribeFileVerdict(FileVerdict::ShorterThanCrcRange), true,
       u"The firmware image is shorter than the 4096 bytes of the CRC check!\n"},
      {"image_end past the end of the file", Header(kZone + kRegion + 1),
       DescribeFileVerdict(FileVerdict::PastEndOfFile), false,
       u"The firmware file is too short!\n"},
      {"image_end past 16 MiB", Header(kMaxImageBytes + 1),
       DescribeFileVerdict(FileVerdict::TooLarge), false,
       u"The firmware image is too large!\n"},
      {"100 MiB with an image_end to match",
       [](const TempDir& d) {
         DatFile dat = Good();
         dat.header.image_end = (100u << 20) - 28;
         const std::string p = Write(d, "big.dat", dat);
         std::filesystem::resize_file(p, 100u << 20);
         return p;
       },
       DescribeFileVerdict(FileVerdict::TooLarge), false,
       u"The firmware image is too large!\n"},
      {"another product's file",
       [](const TempDir& d) { return Write(d, "fw.dat", MakeDat(0xD7, 0x6011, kZone, kRegion)); },
       "the firmware file is for product 0x6011", false, u"The firmware type is error!\n"},
      {"a type matching in 16 bits only",
       [](const TempDir& d) {
         return Write(d, "fw.dat", MakeDat(0xD7, 0x0001600A, kZone, kRegion));
       },
       "which no supported receiver has", false, u"The firmware type is error!\n"},
      {"a name past PATH_MAX",
       [](const TempDir& d) { return (d.Path() / std::string(5000, 'a')).string(); },
       "the name is too long or malformed", false, u""},
  };
  for (size_t n : {1, 13, 27}) {
    files.push_back({"too short for a header", Bytes(n), "too short for a firmware header", false,
                     u"The firmware file is too short!\n"});
  }
  if (::geteuid() != 0) {
    files.push_back({"no read permission",
                     [](const TempDir& d) {
                       const std::string p = Write(d, "locked.dat", Good());
                       std::filesystem::permissions(p, std::filesystem::perms::none);
                       return p;
                     },
                     "permission denied", false, u""});
  }
  return files;
}

TEST(BadInput, CommandLineRefusesEachWithItsReason) {
  for (const BadFile& f : BadFiles()) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    SimHidBus bus;
    ReceiverModel& model = bus.AddReceiver(TestReceiver(ReceiverMode::Application));
    CliEnvironment env;
    env.erase_wait_limit_ms = 300;
    const CliRun run = RunCliUpdate(bus, f.make(dir), env, 2);
    EXPECT_EQ(run.code, kExitFailed);
    EXPECT_NE(run.reason.find(f.cli_reason), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.reason.begin(), run.reason.end(), '\n'), 1) << run.err;
    EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT) > 0, f.cli_switched);
    EXPECT_EQ(model.Erases(), 0u);
  }
}

TEST(BadInput, DialogRefusesEachBeforeTheErase) {
  for (const BadFile& f : BadFiles()) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    DialogHarness h;
    ReceiverModel& model = h.AddReceiver(TestReceiver(ReceiverMode::Boot));
    const std::u16string path = Utf8ToUtf16(f.make(dir));
    h.toolkit.SetFileDialogAnswer(
        [&](const FileDialogRequest&) { return FileDialogResult{kIdOk, path}; });
    ASSERT_NO_FATAL_FAILURE(h.Start([](CUpdateDlg& dlg) { dlg.Session().erase_wait_limit_ms = 300; }));
    ASSERT_TRUE(h.WaitForUpdateEnd());
    EXPECT_EQ(model.Erases(), 0u);
    EXPECT_NE(h.OnUi<UpdateOutcome>([&] { return h.dlg->m_UpdateOutcome; }),
              UpdateOutcome::Succeeded);
    const auto boxes = h.toolkit.MessageBoxes();
    if (f.dialog_text.empty()) {
      for (const auto& m : boxes) EXPECT_EQ(m.buttons, MessageBoxButtons::OkCancel);
    } else {
      ASSERT_FALSE(boxes.empty());
      EXPECT_EQ(boxes.back().text, f.dialog_text);
    }
    EXPECT_EQ(h.toolkit.FilesOpen(), 0u);
    // The dialog is still there for the next try.
    EXPECT_TRUE(h.window->Sync());
  }
}

// A name that named a firmware file when it was confirmed comes to name a
// FIFO before the erase: the file was read whole when it was chosen, so
// nothing opens the FIFO (nothing waits for a writer) and what is written
// is what was confirmed.
TEST(BadInput, FileBecomingAFifoAfterTheConfirmationIsNeverOpened) {
  TempDir dir;
  DialogHarness h;
  ReceiverModel& model = h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  const std::string p = Write(dir, "fw.dat", Good());
  h.toolkit.SetFileDialogAnswer(
      [&](const FileDialogRequest&) { return FileDialogResult{kIdOk, Utf8ToUtf16(p)}; });
  h.toolkit.SetMessageBoxAnswer([&](const MessageBoxCall& m) {
    if (m.buttons == MessageBoxButtons::OkCancel) {
      std::filesystem::remove(p);
      ::mkfifo(p.c_str(), 0600);
    }
    return kIdOk;
  });
  ASSERT_NO_FATAL_FAILURE(h.Start());
  ASSERT_TRUE(h.WaitForUpdateEnd());
  EXPECT_EQ(h.OnUi<UpdateOutcome>([&] { return h.dlg->m_UpdateOutcome; }),
            UpdateOutcome::Succeeded);
  EXPECT_EQ(model.Erases(), 1u);
  EXPECT_TRUE(model.UpdateVerified());
  EXPECT_EQ(h.toolkit.FilesOpen(), 0u);
}

// Odd but good names update the receiver: the name reaches the file intact.
TEST(BadInput, OddButGoodNamesUpdate) {
  TempDir dir;
  const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                           std::string(200, 'f');
  std::filesystem::create_directories(dir.Path() / deep);
  for (const std::string& name : std::vector<std::string>{"fw update (1).dat", "\xE5\x9B\xBA\xE4\xBB\xB6 2.15.dat",
                                 "line\nbreak.dat", "\xF0\x9F\x98\x80.dat",
                                 deep + "/" + std::string(200, 'g') + ".dat"}) {
    SCOPED_TRACE(name);
    SimHidBus bus;
    ReceiverModel& model = bus.AddReceiver(TestReceiver(ReceiverMode::Boot));
    const std::string p = (dir.Path() / name).string();
    const DatFile dat = Good();
    WriteDat(dir, name, dat);
    const CliRun run = RunCliUpdate(bus, p, CliEnvironment{}, 2);
    EXPECT_EQ(run.code, kExitOk) << run.err;
    const std::vector<uint8_t> zone = model.Zone();
    EXPECT_TRUE(std::equal(dat.image.begin() + kZone, dat.image.end(), zone.begin()));
  }
}

// Names the update cannot use are refused before the receiver is touched,
// each with its reason.
TEST(BadInput, UnusableNamesAreRefusedBeforeTheSwitch) {
  TempDir dir_;
  SimHidBus bus;
  ReceiverModel& model = bus.AddReceiver(TestReceiver(ReceiverMode::Application));
  const DatFile good = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
  // A file whose name is not UTF-8 is opened by its bytes: its content is
  // what is refused, and its name is shown escaped.
  const std::string latin1 = (dir_.Path() / "fw\xE9.dat").string();
  { std::ofstream(latin1, std::ios::binary) << "x"; }
  // An overlong '/': a lenient conversion would make it another path; as
  // bytes it names no file.
  const std::string overlong = (dir_.Path() / "a\xC0\xAF" "fw.dat").string();
  const std::string fifo = (dir_.Path() / "pipe.dat").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir_.Path() / "folder.dat").string();
  std::filesystem::create_directory(folder);
  WriteDat(dir_, "good.dat", good);

  struct Case {
    const char* name;
    std::string file;
    std::string reason;
  } cases[] = {
      {"not UTF-8", latin1, "fw\\xE9.dat is too short for a firmware header"},
      {"overlong UTF-8", overlong, "a\\xC0\\xAFfw.dat: no such file"},
      {"empty", "", "the file name is empty"},
      {"a FIFO", fifo, fifo + " is a FIFO, not a firmware file"},
      {"a directory", folder, folder + " is a directory, not a firmware file"},
      {"a device", "/dev/null", "/dev/null is a character device, not a firmware file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun run = RunCliUpdate(bus, c.file, CliEnvironment{}, 2);
    EXPECT_EQ(run.code, kExitFailed);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 0u);

  // A relative name with no current directory to resolve it against.
  const auto cwd = std::filesystem::current_path();
  const auto gone = dir_.Path() / "gone";
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  const CliRun relative = RunCliUpdate(bus, "good.dat", CliEnvironment{}, 2);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative.code, kExitFailed);
  EXPECT_NE(relative.err.find("cannot"), std::string::npos) << relative.err;
  EXPECT_EQ(model.CommandCount(CMD_ENTER_BOOT), 0u);
}

}  // namespace
