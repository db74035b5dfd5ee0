// vantrel-update.exe: the command-line front end on Windows (the HID class
// driver through SetupAPI), a console program with the Linux program's
// contract. Its arguments are read as Windows holds them (UTF-16), so a
// path with any character in it works.
#include <memory>
#include <string>
#include <vector>

#include "app/cli_run.h"
#include "platform/console/console_terminal.h"
#include "platform/console/stop_signals.h"
#include "platform/win32/win32_arguments.h"
#include "platform/win32/win32_console.h"
#include "platform/win32/win32_hid_platform.h"
#include "platform/win32/win32_inhibitor.h"
#include "platform/win32/win32_message_catalog.h"
#include "platform/win32/win32_update_locks.h"
#include "res/messages.h"

int main() {
  AnswerConsoleEvents();
  // Messages follow the same language rule as the dialog's texts.
  const uint16_t ui_language = Win32UserUiLanguage();
  UseBuiltInCatalog(ui_language);
  // On a console the text is shown as UTF-16; in a pipe or a file, JSON and
  // text alike are UTF-8.
  Win32ConsoleOutput out(stdout);
  Win32ConsoleOutput err(stderr);

  CliSystem system;
  system.out = out.Stream();
  system.err = err.Stream();
  system.json = out.Stream();
  system.ui_language = ui_language;
  system.is_terminal = &ConsoleTerminal::IsTerminal;
  system.columns = [] { return ConsoleTerminal::Columns(stderr); };
  std::unique_ptr<Win32ConsoleOutput> console;
  system.question_terminal = [&]() -> std::FILE* {
    console = Win32ConsoleOutput::OpenConsole();
    return console != nullptr ? console->Stream() : nullptr;
  };
  system.real_platform = [] { return std::make_unique<Win32HidPlatform>(); };
  system.real_port_of = &Win32UpdateLocks::PortOf;
  // The semaphores are seen by every session and user of the machine:
  // --no-shared-lock has nothing narrower to fall back to.
  system.real_locks = [](bool) -> std::unique_ptr<UpdateLocks> {
    return std::make_unique<Win32UpdateLocks>();
  };
  system.backend = "win32";
  system.help_notes = Tr(R"(
On Windows:
  --port is the receiver's USB location path, as list shows it. The lock is a
  semaphore per port seen by every session and user; --no-shared-lock changes
  nothing. Ctrl-C answers as SIGINT does (130), Ctrl-Break as SIGQUIT (131),
  the console's close as SIGHUP (129), logoff and shutdown as SIGTERM (143).
  On a console the text is shown in UTF-16; into a pipe or a file, text and
  JSON are UTF-8.
)");
  Win32Inhibitor inhibitor;
  system.inhibitor = &inhibitor;
  return RunCommandLine(Win32Arguments(), system);
}
