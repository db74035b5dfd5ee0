// What the terminal shows: the progress bar in place or as plain lines, and
// message boxes as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "cli/cli_fixture.h"
#include "platform/console/console_toolkit.h"
#include "res/resource.h"
#include "res/resources.h"

namespace {

// Checks the console output of the whole toolkit path: a dialog that runs modally on one thread
// while the test thread sends it work. Render collects what that run writes to a temporary file,
// and the handler's empty overrides leave the output to the toolkit. The last test calls
// MessageText directly, without a dialog.
struct QuietHandler : DialogHandler {
  bool OnInitDialog() override { return true; }
  void OnCommand(int) override {}
  bool OnDeviceChange(uint32_t, uintptr_t) override { return true; }
  void OnOK() override {}
  void OnCancel() override {}
  void OnPaint(PaintContext&) override {}
  const IconImage* OnQueryDragIcon() override { return nullptr; }
};

// Runs a dialog on the console toolkit, moves its progress bar through
// `positions` from the user-interface thread, then shows a message box.
std::string Render(bool interactive, std::initializer_list<int> positions) {
  std::FILE* out = std::tmpfile();
  std::string shown;
  {
    ConsoleToolkit toolkit(out, nullptr, interactive, 0x0409);
    QuietHandler handler;
    auto window = toolkit.CreateDialogWindow(UpdateDialogTemplate(), handler);
    std::thread ui([&] { window->RunModal(); });
    auto* dialog = toolkit.Dialog();
    EXPECT_TRUE(dialog->WaitUntilRunning(std::chrono::seconds(10)));
    // Sent only once the dialog is running. EndDialog comes last in the same call, so the
    // positions and the message are handled before the modal loop is told to end.
    window->Invoke([&] {
      for (int p : positions) window->GetDlgItem(IDC_PROGRESS)->SetPos(p);
      window->MessageBox(u"\n Firmware upgraded! \n", u"title", MessageBoxButtons::Ok);
      window->EndDialog(0);
    });
    ui.join();
    // Read after the join, when the dialog's thread can write no more, and before the toolkit is
    // destroyed.
    shown = Contents(out);
  }
  std::fclose(out);
  return shown;
}

}  // namespace

TEST(ConsoleProgress, RedrawsInPlaceOnATerminalAndPrintsStepsOtherwise) {
  const std::string terminal = Render(true, {0, 5, 50, 99, 0});
  // Position 0 draws nothing, first or last. The bar has 40 cells and rounds down: 5% fills 2, 99%
  // fills 39.
  EXPECT_EQ(terminal,
            "\r  [##--------------------------------------]   5%"
            "\r  [####################--------------------]  50%"
            "\r  [#######################################-]  99%"
            "\nFirmware upgraded!\n");

  const std::string plain = Render(false, {0, 5, 9, 10, 15, 50, 99, 0});
  // Of 5, 9, 10 and 15 only 5 and 10 get a line, as 9 and 15 stay within the same ten.
  EXPECT_EQ(plain, "progress 5%\nprogress 10%\nprogress 50%\nprogress 99%\nFirmware upgraded!\n");
}

TEST(MessageText, KeepsTheLinesWithoutTheFrame) {
  EXPECT_EQ(MessageText(u"\n Firmware upgraded! \n"), "Firmware upgraded!");
  EXPECT_EQ(MessageText(u"New firmware 2.15 and current is 2.10\n"),
            "New firmware 2.15 and current is 2.10");
  EXPECT_EQ(MessageText(u"a\r\n\r\nb"), "a\nb");
}
