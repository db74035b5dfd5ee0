// The receiver session without a dialog: the stages a view hears, in order,
// and two sessions updating two receivers at once on two threads, which
// share nothing.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/dat_file.h"
#include "firmware/receiver_session.h"
#include "platform/headless/headless_toolkit.h"
#include "platform/sim/sim_hid_bus.h"
#include "protocol/command.h"
#include "protocol/transactions.h"

namespace {

// Answers with a file and yes, and keeps what it was told, in order.
class RecordingView : public UpdateListener {
 public:
  explicit RecordingView(std::u16string path) : path_(std::move(path)) {}
  std::optional<std::u16string> ChooseFile() override {
    Note("choose");
    return path_;
  }
  // Both versions are ignored: the answer is yes even for an older or equal firmware, so the
  // update never ends here.
  bool ConfirmVersions(uint32_t, uint32_t) override {
    Note("confirm");
    return true;
  }
  // The text is dropped and only the call is noted. One such entry is enough to make the list
  // differ from StagesOfASuccess().
  void ShowFileProblem(const char16_t*) override { Note("problem"); }
  // Stages are kept as their enum number, in the same spelling StagesOfASuccess() builds, so the
  // two lists compare as plain strings.
  void OnStage(UpdateStage stage) override { Note("stage " + std::to_string(int(stage))); }
  // Positions go to a list of their own, so the event list stays the same however many blocks an
  // image has.
  void OnProgress(int position) override {
    std::lock_guard<std::mutex> lock(mutex_);
    positions_.push_back(position);
  }
  void OnSucceeded() override { Note("succeeded"); }

  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int> Positions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return positions_;
  }

 private:
  void Note(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(what));
  }
  const std::u16string path_;
  // Guards both lists below; mutable because the const readers lock it as well.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<int> positions_;
};

// A boot-mode reply to `command` as the receiver's interface delivers it,
// with `data` after the header.
std::vector<uint8_t> BootReply(uint16_t command, std::vector<uint8_t> data = {}) {
  std::vector<uint8_t> report(kSimInputReportSize, 0);
  uint8_t* reply = report.data() + 1;
  reply[1] = kBootCommandType;
  StoreLe16(reply + 4, command);
  StoreLe32(reply + 6, static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), reply + kReplyDataOffset);
  return report;
}

// A bus that can hand the receiver's channels a report just before a given
// command reaches the receiver, as a late reply to an earlier one would come.
class LateReplyBus : public SimHidBus {
 public:
  void Before(uint16_t command, std::vector<uint8_t> report) {
    before_ = command;
    late_ = std::move(report);
  }
  bool Write(HidHandle handle, const uint8_t* report, uint32_t count) override {
    // The report ID, the type, then the header with the command.
    const bool before = count >= 4 && LoadLe16(report + 1 + kCommandHeaderOffset) == before_;
    if (before && !late_.empty() && model != nullptr) {
      InjectInput(*ReceiverDeviceId(*model), late_);
      late_.clear();
    }
    return SimHidBus::Write(handle, report, count);
  }
  ReceiverModel* model = nullptr;

 private:
  uint16_t before_ = 0;
  std::vector<uint8_t> late_;
};

// One receiver in boot mode on a bus of its own, and a session over it.
struct Bench {
  LateReplyBus bus;
  ReceiverModel* receiver = nullptr;
  HeadlessToolkit toolkit;
  DatFile dat;
  std::u16string path;
  // Built from bus, so bus has to stay declared above it: members are initialized in declaration
  // order and destroyed in reverse.
  ReceiverSession session{bus};
  RecordingView* view = nullptr;

  Bench(const TempDir& dir, const std::string& name, uint32_t seed) {
    receiver = &bus.AddReceiver(TestReceiver(ReceiverMode::Boot));
    bus.model = receiver;
    dat = MakeDat(0xD7, 0x600A, kZone, kRegion, seed);
    path = WriteDat(dir, name, dat);
  }

  // Every step from the search to the restart, as a front end runs them.
  UpdateOutcome Run(RecordingView& v) {
    // The order matters: the probe needs the receiver that Find() found, and only a BootReady one
    // may go on to be written. Anything else gives NotRun before the view is asked for a file.
    if (!session.Find() || session.Probe() != ProbeResult::BootReady) return UpdateOutcome::NotRun;
    FirmwareImage image;
    const UpdateOutcome selected =
        session.SelectFirmware(toolkit, v, ProductCodeForKind(session.Kind()), &image);
    // A file not chosen, refused or not confirmed ends the run with its own outcome, before
    // WriteFirmware() is reached.
    if (selected != UpdateOutcome::Succeeded) return selected;
    return session.WriteFirmware(image, v);
  }
};

std::vector<std::string> StagesOfASuccess() {
  std::vector<std::string> e = {"choose", "confirm"};
  for (UpdateStage s : {UpdateStage::Preparing, UpdateStage::ZoneQuery, UpdateStage::Erasing,
                        UpdateStage::Writing, UpdateStage::Finishing, UpdateStage::CrcCheck,
                        UpdateStage::Restarting}) {
    e.push_back("stage " + std::to_string(int(s)));
  }
  e.push_back("succeeded");
  return e;
}

// Exactly one update's commands, each once but the blocks.
void ExpectOneUpdate(const ReceiverModel& receiver) {
  EXPECT_EQ(receiver.CommandCount(CMD_BOOT_GET_PID), 1u);
  EXPECT_EQ(receiver.CommandCount(CMD_GET_ZONE_INFO), 1u);
  EXPECT_EQ(receiver.CommandCount(CMD_ERASE), 1u);
  // A block sent twice or left out changes this count, even if the zone ends up with the right
  // bytes.
  EXPECT_EQ(receiver.CommandCount(CMD_WRITE_FLASH), kBlocks);
  EXPECT_EQ(receiver.CommandCount(CMD_WRITE_FINISH), 1u);
  EXPECT_EQ(receiver.CommandCount(CMD_CHECK_CRC), 1u);
  EXPECT_EQ(receiver.CommandCount(CMD_RESET), 1u);
}

TEST(ReceiverSession, AViewHearsEveryStageInOrder) {
  TempDir dir;
  Bench b(dir, "one.dat", 1);
  RecordingView view(b.path);
  ASSERT_EQ(b.Run(view), UpdateOutcome::Succeeded);
  EXPECT_EQ(view.Events(), StagesOfASuccess());
  const std::vector<int> positions = view.Positions();
  // One position more than there are blocks, 113 for 112, the first of them 0. The sort check
  // below lets neighbours be equal, since a step can be too small to move the position.
  ASSERT_EQ(positions.size(), kBlocks + 1);
  EXPECT_EQ(positions.front(), 0);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_TRUE(ZoneHoldsImage(*b.receiver, b.dat, kZone));
  ExpectOneUpdate(*b.receiver);
}

TEST(ReceiverSession, AFailedBlockIsNamedWithItsNumber) {
  TempDir dir;
  Bench b(dir, "one.dat", 1);
  // The receiver gives no answer to the write of block 7, so the session's read times out; the
  // failure must then carry that block's number, the total and the read code.
  b.receiver->AddFault(ReceiverFault{FaultAction::Silent, CMD_WRITE_FLASH, 7, 0, false, 0, 0});
  RecordingView view(b.path);
  ASSERT_EQ(b.Run(view), UpdateOutcome::WriteFailed);
  const UpdateFailure& f = b.session.LastFailure();
  EXPECT_EQ(f.outcome, UpdateOutcome::WriteFailed);
  EXPECT_EQ(f.block, 7u);
  EXPECT_EQ(f.blocks, kBlocks);
  EXPECT_EQ(f.read_code, kReadTimeout);
}

// A reply that answers nothing the write asked is never taken for its
// answer: one already waiting when the write begins is dropped unread (even
// one that looks like the zone's answer), and one that comes while the
// zone query waits is dropped by its command. The update then runs as
// always, each command sent once.
TEST(ReceiverSession, LateRepliesAreDroppedByWhatTheyAre) {
  TempDir dir;
  Bench b(dir, "one.dat", 1);
  // A zone that starts elsewhere: taken for the answer, it would move the
  // region written.
  std::vector<uint8_t> other_zone(16, 0);
  StoreLe32(other_zone.data(), kZone + 0x400);
  class Queueing : public RecordingView {
   public:
    Queueing(Bench& bench, std::vector<uint8_t> stale)
        : RecordingView(bench.path), bench_(bench), stale_(std::move(stale)) {}
    void OnStage(UpdateStage stage) override {
      // The channels are open; nothing has been asked on them yet.
      if (stage == UpdateStage::ZoneQuery) {
        bench_.bus.InjectInput(*bench_.bus.ReceiverDeviceId(*bench_.receiver), stale_);
      }
      RecordingView::OnStage(stage);
    }

   private:
    Bench& bench_;
    const std::vector<uint8_t> stale_;
  } view(b, BootReply(CMD_GET_ZONE_INFO, other_zone));
  b.bus.Before(CMD_GET_ZONE_INFO, BootReply(CMD_BOOT_GET_PID, {0x0A, 0x60}));
  CaptureTraceSink trace;
  ScopedTraceSink scope(&trace);
  ASSERT_EQ(b.Run(view), UpdateOutcome::Succeeded);
  EXPECT_EQ(view.Events(), StagesOfASuccess());
  EXPECT_TRUE(ZoneHoldsImage(*b.receiver, b.dat, kZone));
  ExpectOneUpdate(*b.receiver);
  // The one dropped by its command is named in the trace, once.
  const std::vector<std::string> lines = trace.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "---------header_ptr cmd 0x0 cmd_params 0x8 ---------- error\r\n"),
            1);
}

// Nothing of one session is another's: two receivers, two images, two
// threads at once (run under the thread sanitizer too).
TEST(ReceiverSession, TwoSessionsUpdateTwoReceiversAtOnce) {
  TempDir dir;
  Bench first(dir, "first.dat", 1);
  Bench second(dir, "second.dat", 2);
  // With equal images, a block that reached the wrong receiver would go unnoticed by the zone
  // checks below.
  ASSERT_NE(first.dat.image, second.dat.image);
  RecordingView first_view(first.path), second_view(second.path);
  UpdateOutcome first_outcome = UpdateOutcome::NotRun, second_outcome = UpdateOutcome::NotRun;
  // Each thread touches only its own bench, view and outcome. The outcomes are read after both
  // joins, and no ASSERT stands between start and join, since its early return would destroy a
  // joinable thread and end the program.
  std::thread a([&] { first_outcome = first.Run(first_view); });
  std::thread b([&] { second_outcome = second.Run(second_view); });
  a.join();
  b.join();
  EXPECT_EQ(first_outcome, UpdateOutcome::Succeeded);
  EXPECT_EQ(second_outcome, UpdateOutcome::Succeeded);
  EXPECT_TRUE(ZoneHoldsImage(*first.receiver, first.dat, kZone));
  EXPECT_TRUE(ZoneHoldsImage(*second.receiver, second.dat, kZone));
  ExpectOneUpdate(*first.receiver);
  ExpectOneUpdate(*second.receiver);
  EXPECT_EQ(first_view.Events(), StagesOfASuccess());
  EXPECT_EQ(second_view.Events(), StagesOfASuccess());
}

}  // namespace
