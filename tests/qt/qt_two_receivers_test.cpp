// The Qt dialog with two receivers on one bus, played through the widgets:
// the click switches and writes the receiver the window shows; the other,
// waiting in its boot loader, is told in the hint and sent nothing until
// the next click takes it. Judged by each receiver's commands and the log
// of the dialog's changes, in order.
#include <QDir>

#include <algorithm>

#include "common/sim_ports.h"
#include "qt_fixture.h"

namespace {

QString Hint(int offset) { return AsLabel(En(offset)); }

size_t Count(const std::vector<uint16_t>& codes, uint16_t code) {
  return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

class QtTwoReceiversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.Path().string())));
    WriteDat(dir, "receiver.dat", dat);
  }
  void TearDown() override { QDir::setCurrent(QDir::tempPath()); }

  TempDir dir;
  const DatFile dat = MakeDat(0x000000D7, 0x600A, kZone, kRegion);
};

TEST_F(QtTwoReceiversTest, OnlyTheShownOneIsWrittenTheOtherWaitsForTheNextClick) {
  QtDialogHarness h;
  ReceiverModel& first = h.AddReceiver(TestReceiver());
  ReceiverModel& other = h.AddReceiver(TestReceiver(ReceiverMode::Boot));
  h.before_run = [](CUpdateDlg& dlg) { dlg.UseUpdateLocks(nullptr, &SimPortOf); };
  std::vector<uint16_t> first_codes;
  bool other_untouched = false;

  // One update: the file, its confirmation, the success.
  const auto update = [&](ScriptedUser& user, const std::string& which) -> ScriptedUser& {
    return user
        .Then(which + ": the file dialog", [&] { return Modal<QFileDialog>() != nullptr; },
              [&] { ChooseFile(Modal<QFileDialog>(), QStringLiteral("receiver.dat")); })
        .Then(which + ": the confirmation", [&] { return Modal<QMessageBox>() != nullptr; },
              [&] { AnswerBox(QMessageBox::Ok); })
        .Then(which + ": the success",
              [&] {
                auto* box = Modal<QMessageBox>();
                return box != nullptr && box->standardButtons() == QMessageBox::Ok;
              },
              [&] { AnswerBox(QMessageBox::Ok); });
  };
  ScriptedUser user;
  user.Then("the button", [&] { return h.ButtonEnabled(); }, [&] { ClickButton(h.Button()); });
  update(user, "first");
  user.Then("the other one's turn",
            [&] {
              return h.ButtonEnabled() && h.Control<QLabel>(IDC_HINT)->text() ==
                                              Hint(kTextInBootLoader);
            },
            [&] {
              first_codes = CommandCodes(first.OutputLog());
              other_untouched = other.OutputLog().empty();
              ClickButton(h.Button());
            });
  update(user, "other");
  user.Then("the other back", [&] { return other.Mode() == ReceiverMode::Application &&
                                           h.DoneShown(); },
            [&] { QTest::keyClick(h.Widget(), Qt::Key_Escape); });

  EXPECT_EQ(h.Run(user), kIdCancel);
  ASSERT_TRUE(user.Finished()) << user.Failure();
  EXPECT_TRUE(other_untouched) << "the waiting receiver was sent commands during the first update";
  EXPECT_EQ(Count(first_codes, CMD_ENTER_BOOT), 1u);
  EXPECT_EQ(Count(first_codes, CMD_ERASE), 1u);
  EXPECT_EQ(CommandCodes(first.OutputLog()), first_codes);
  EXPECT_TRUE(ZoneHoldsImage(first, dat, kZone));
  EXPECT_TRUE(ZoneHoldsImage(other, dat, kZone));
  EXPECT_EQ(Count(CommandCodes(other.OutputLog()), CMD_ENTER_BOOT), 0u);
  // Told once the first had left for its boot loader, before its write;
  // handed over once it was back.
  const QStringList hints = h.log.Hints();
  const qsizetype told = hints.indexOf(Hint(kTextOtherWaits));
  const qsizetype writing = hints.indexOf(Hint(kTextWriting));
  const qsizetype handed = hints.indexOf(Hint(kTextInBootLoader));
  ASSERT_GE(told, 0) << hints.join(QStringLiteral(" | ")).toStdString();
  EXPECT_LT(told, writing);
  EXPECT_LT(writing, handed);
  EXPECT_EQ(hints.indexOf(Hint(kTextWriting), handed), hints.lastIndexOf(Hint(kTextWriting)));
}

}  // namespace
