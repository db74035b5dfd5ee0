// The desktop program's answer to the signals that ask it to end (SIGTERM
// from a logout or a shutdown, SIGINT, SIGHUP), each sent for real to this
// process: before the write the dialog ends as on a close; during the write
// it stops after the block under way and stays, with the hint saying where
// the receiver waits. The machine's inhibitor is held from the erase to the
// stop. Asserted from the receiver's record of commands, the inhibitor's
// record and the dialog's record of hints and trace.
#include <csignal>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <QDir>

#include "platform/inhibitor.h"
#include "platform/qt/qt_end_signals.h"
#include "qt_fixture.h"
#include "wire/receiver_wire.h"

namespace {

class QtEndSignalsTest : public InTempDir {};

TEST_F(QtEndSignalsTest, DuringTheWriteTheUpdateStopsAfterItsBlockAndTheWindowSaysWhere) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    QtDialogHarness h;
    QtEndSignals end_signals(h.toolkit);
    ReceiverConfig config = TestReceiver();
    // Paced, so that the write is still running when the loop hears it.
    config.usb_pacing = true;
    ReceiverModel& receiver = h.AddReceiver(config);
    struct Awake {
      bool taken;
      uint32_t erases, blocks;
    };
    std::vector<Awake> awake;
    RecordingInhibitor inhibitor([&](bool taken) {
      awake.push_back({taken, receiver.Erases(), receiver.CommandCount(CMD_WRITE_FLASH)});
    });
    h.toolkit.SetWriteInhibitor(&inhibitor);
    WriteDat(dir, "receiver.dat", MakeDat(0x000000D7, 0x600A, 0x4000, 0x3000));
    uint32_t blocks_at_signal = 0;
    bool sent = false;

    ScriptedUser user;
    user.Then("the button", [&] { return h.ButtonEnabled(); },
              [&] {
                QObject::connect(h.Bar(), &QProgressBar::valueChanged, h.Widget(), [&](int v) {
                  if (v >= 20 && !sent) {
                    sent = true;
                    blocks_at_signal = receiver.CommandCount(CMD_WRITE_FLASH);
                    ::kill(::getpid(), signal);
                  }
                });
                ClickButton(h.Button());
              })
        .Then("the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
              [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
        .Then("the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
              [&] { AnswerBox(QMessageBox::Ok); })
        .Then("the worker's end", [&] { return h.toolkit.Spans().size() == 1; },
              [&] {
                // Still there, no box: the hint says the receiver waits in
                // its boot loader, the button runs the update again.
                EXPECT_NE(h.Widget(), nullptr);
                EXPECT_EQ(Modal<QMessageBox>(), nullptr);
                EXPECT_FALSE(h.DoneShown());
                // With nothing running, the same signal ends the dialog.
                ::kill(::getpid(), signal);
              });

    EXPECT_EQ(h.Run(user), kIdCancel);
    EXPECT_TRUE(user.Finished()) << user.Failure();
    ASSERT_TRUE(sent);
    // Stopped after the block under way when the loop heard the signal:
    // erased once, not finished, no restart; in its boot loader.
    const uint32_t blocks = receiver.CommandCount(CMD_WRITE_FLASH);
    EXPECT_GE(blocks, blocks_at_signal);
    EXPECT_LT(blocks, 0x3000u / 64u);
    EXPECT_EQ(receiver.Erases(), 1u);
    EXPECT_EQ(receiver.CommandCount(CMD_WRITE_FINISH), 0u);
    EXPECT_EQ(receiver.CommandCount(CMD_RESET), 0u);
    EXPECT_EQ(receiver.Mode(), ReceiverMode::Boot);
    const auto hint = [](int offset) { return AsLabel(En(offset)); };
    ASSERT_FALSE(h.log.Hints().isEmpty());
    EXPECT_EQ(h.log.Hints().back(), hint(kTextStoppedRetry));
    // Each signal heard once, in the trace, in order.
    const std::string heard =
        "signal " + std::to_string(signal) + ": the program is asked to end\n";
    EXPECT_EQ(h.trace.Count(heard), 2u) << h.trace.Text();
    // The machine kept awake from before the erase to the stop.
    ASSERT_EQ(awake.size(), 2u);
    EXPECT_TRUE(awake[0].taken);
    EXPECT_EQ(awake[0].erases, 0u);
    EXPECT_FALSE(awake[1].taken);
    EXPECT_EQ(awake[1].erases, 1u);
    EXPECT_EQ(awake[1].blocks, blocks);
  }
}

TEST_F(QtEndSignalsTest, BeforeTheWriteTheDialogEndsAsOnAClose) {
  QtDialogHarness h;
  QtEndSignals end_signals(h.toolkit);
  ReceiverModel& receiver = h.AddReceiver(TestReceiver());
  ScriptedUser user;
  user.Then("the button", [&] { return h.ButtonEnabled(); },
            [&] { ::kill(::getpid(), SIGTERM); });
  EXPECT_EQ(h.Run(user), kIdCancel);
  EXPECT_TRUE(user.Finished()) << user.Failure();
  EXPECT_EQ(receiver.CommandCount(CMD_ENTER_BOOT), 0u);
  EXPECT_EQ(receiver.Mode(), ReceiverMode::Application);
}

}  // namespace
