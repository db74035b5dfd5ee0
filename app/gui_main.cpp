// vantrel-update-gui: the updater's dialog on Qt, the program a Linux user
// starts from the desktop. It takes no arguments; the simulated-receiver
// options exist for demos and tests only.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "app/sim_options.h"
#include "app/update.h"
#include "platform/linux/linux_hid_platform.h"
#include "platform/linux/ui_language.h"
#include "platform/qt/qt_toolkit.h"
#include "platform/sim/sim_hid_bus.h"
#include "res/resource.h"

namespace {

std::string Usage() {
  return "Usage: vantrel-update-gui [options]\n"
         "\n"
         "Opens the updater's dialog for the game-controller receiver.\n"
         "\n"
         "Options (demos and tests only):\n" +
         SimOptionsHelp() +
         "  -h, --help         show this help\n"
         "  -V, --version      show the program's version\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version need no display.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      std::puts("vantrel-update-gui 1.0.0.1");
      return 0;
    }
  }

  // Qt takes its own options (-platform, -display, ...) out of argv.
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("vantrel-update-gui"));
  QApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));
  // Lets the desktop match the window to its .desktop entry and icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("vantrel-update-gui"));

  const std::vector<std::string> args(argv + 1, argv + argc);
  SimOptions sim;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string error;
    switch (ParseSimOption(args, i, &sim, &error)) {
      case OptionMatch::Taken:
        continue;
      case OptionMatch::NotMine:
        error = "unknown argument " + args[i];
        break;
      case OptionMatch::Error:
        break;
    }
    std::fprintf(stderr, "vantrel-update-gui: %s\nTry 'vantrel-update-gui --help'.\n",
                 error.c_str());
    return 2;
  }

  QtToolkit toolkit(&UserUiLanguageFromEnvironment);
  // The message boxes' and file dialog's own buttons in the dialog's
  // language, where Qt's translations are installed.
  QTranslator qt_texts;
  if (toolkit.UserDefaultUILanguage() == kLangChinesePrc &&
      qt_texts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                    QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(&qt_texts);
  }

  std::unique_ptr<HidPlatform> platform;
  if (sim.sim) {
    auto bus = std::make_unique<SimHidBus>();
    // The simulation's logs are for tests; here they would only grow.
    bus->KeepLogs(false);
    bus->AddReceiver(SimReceiverConfig(sim));
    platform = std::move(bus);
  } else {
    platform = std::make_unique<LinuxHidPlatform>();
  }
  theApp.InitInstance(toolkit, *platform);
  return 0;
}
