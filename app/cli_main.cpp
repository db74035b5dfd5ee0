// vantrel-update: the command-line front end on Linux (hidraw and udev).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "app/cli_common.h"
#include "app/cli_run.h"
#include "diag/trace.h"
#include "platform/console/console_terminal.h"
#include "platform/console/locale_output.h"
#include "platform/console/stop_signals.h"
#include "platform/linux/access_check.h"
#include "platform/linux/file_update_locks.h"
#include "platform/linux/linux_hid_platform.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/message_catalog.h"
#include "platform/linux/standard_descriptors.h"
#include "platform/linux/ui_language.h"

int main(int argc, char** argv) {
  // Nothing opened here may take the number of a closed standard stream.
  if (!OpenStandardDescriptors()) return kExitFailed;
  IgnoreClosedPipes();
  // Messages follow the same language rule as the dialog's texts.
  const uint16_t ui_language = UserUiLanguageFromEnvironment();
  UseMessageCatalog(ui_language);
  // What the user reads, in the locale's character set. JSON stays UTF-8,
  // as its readers expect whatever the locale.
  const std::string codeset = EnvironmentCodeset();
  LocaleOutput out(stdout, codeset);
  LocaleOutput err(stderr, codeset);
  // Names the user gave are in the same character set: read as such, they
  // show as typed once the output converts them back.
  std::optional<LocaleReader> name_reader;
  if (!PassesUtf8Unchanged(codeset)) name_reader.emplace(codeset);
  if (name_reader && name_reader->Valid()) {
    ReadNamesWith([&name_reader](std::string_view bytes,
                                 const std::function<std::string(unsigned char)>& invalid) {
      return name_reader->ToUtf8(bytes, invalid);
    });
  }

  CliSystem system;
  system.out = out.Stream();
  system.err = err.Stream();
  system.json = stdout;
  system.ui_language = ui_language;
  system.is_terminal = &ConsoleTerminal::IsTerminal;
  system.columns = [] { return ConsoleTerminal::Columns(stderr); };
  // The controlling terminal.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> tty(nullptr, &std::fclose);
  std::optional<LocaleOutput> tty_out;
  system.question_terminal = [&]() -> std::FILE* {
    tty.reset(std::fopen("/dev/tty", "w"));
    if (tty == nullptr) return nullptr;
    tty_out.emplace(tty.get(), codeset);
    return tty_out->Stream();
  };
  system.real_platform = [] { return std::make_unique<LinuxHidPlatform>(); };
  system.real_port_of = [](const std::u16string& path) {
    return HidrawPort(Utf16ToUtf8(path));
  };
  system.real_locks = [](bool no_shared_lock) -> std::unique_ptr<UpdateLocks> {
    return std::make_unique<FileUpdateLocks>("", no_shared_lock);
  };
  system.access_diagnosis = &ReceiverAccessDiagnosis;
  system.access_advice = &ReceiverAccessAdvice;
  system.backend = "hidraw";
  LogindInhibitor inhibitor("vantrel-update");
  system.inhibitor = &inhibitor;
  return RunCommandLine(std::vector<std::string>(argv + 1, argv + argc), system);
}
