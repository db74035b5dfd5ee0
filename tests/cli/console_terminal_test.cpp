// What the terminal shows: the progress bar in place or as plain lines, and
// message boxes as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/cli_fixture.h"
#include "platform/console/console_terminal.h"

namespace {

// Moves the terminal's bar through `positions`, then shows the success
// message, as the command line does.
std::string Render(bool interactive, std::initializer_list<int> positions) {
  std::FILE* out = std::tmpfile();
  std::string shown;
  {
    ConsoleTerminal terminal(out, nullptr, interactive);
    for (int p : positions) terminal.DrawProgress(p);
    terminal.PrintLine(MessageText(u"\n Firmware upgraded! \n"));
    shown = Contents(out);
  }
  std::fclose(out);
  return shown;
}

}  // namespace

TEST(ConsoleProgress, RedrawsInPlaceOnATerminalAndPrintsStepsOtherwise) {
  const std::string terminal = Render(true, {0, 5, 50, 99, 0});
  EXPECT_EQ(terminal,
            "\r  [##--------------------------------------]   5%"
            "\r  [####################--------------------]  50%"
            "\r  [#######################################-]  99%"
            "\nFirmware upgraded!\n");

  const std::string plain = Render(false, {0, 5, 9, 10, 15, 50, 99, 0});
  EXPECT_EQ(plain, "progress 5%\nprogress 10%\nprogress 50%\nprogress 99%\nFirmware upgraded!\n");
}

// The bar cut to the terminal's width, asked at each redraw: at 30 columns
// the bar takes 20 and the line 29, so the cursor never reaches the margin;
// narrowed to 20 columns the 29 drawn are on two lines, and the redraw goes
// back to the first of them before drawing.
int terminal_columns = 30;

TEST(ConsoleProgress, FitsTheTerminalAndFollowsANarrowing) {
  std::FILE* out = std::tmpfile();
  {
    ConsoleTerminal terminal(out, nullptr, true);
    terminal.SetColumns([] { return terminal_columns; });
    terminal.DrawProgress(50);
    terminal_columns = 20;
    terminal.DrawProgress(60);
    terminal.DrawProgress(70);
    terminal_columns = 4;
    terminal.DrawProgress(100);
    terminal.EndProgressLine();
  }
  EXPECT_EQ(Contents(out),
            "\r\x1b[K  [##########----------]  50%"
            "\x1b[1A\r\x1b[J  [######----]  60%"
            "\r\x1b[K  [#######---]  70%"
            "\x1b[4A\r\x1b[J100\n");
  std::fclose(out);
}

TEST(MessageText, KeepsTheLinesWithoutTheFrame) {
  EXPECT_EQ(MessageText(u"\n Firmware upgraded! \n"), "Firmware upgraded!");
  EXPECT_EQ(MessageText(u"New firmware 2.15 and current is 2.10\n"),
            "New firmware 2.15 and current is 2.10");
  EXPECT_EQ(MessageText(u"a\r\n\r\nb"), "a\nb");
}
