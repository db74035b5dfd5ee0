#include "platform/linux/message_catalog.h"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "res/messages.h"

namespace {

constexpr uint16_t kChinesePrc = 0x0804;

const char* FromCatalog(const char* english) { return dgettext(kMessageDomain, english); }

}  // namespace

std::string MessageCatalogDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path().parent_path() / "share" / "locale").string();
}

bool UseMessageCatalog(uint16_t ui_language) {
  if (ui_language != kChinesePrc) return false;
  // gettext translates nothing in the "C" locale, and a user's zh_CN locale
  // may not be generated on this machine: then the built-in C.UTF-8 serves.
  // The language itself was chosen by the dialog's rule, so it is named to
  // gettext outright.
  if (std::setlocale(LC_ALL, "") == nullptr && std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
    return false;
  }
  setenv("LANGUAGE", "zh_CN", 1);
  const std::string dir = MessageCatalogDir();
  if (dir.empty() || bindtextdomain(kMessageDomain, dir.c_str()) == nullptr ||
      bind_textdomain_codeset(kMessageDomain, "UTF-8") == nullptr) {
    return false;
  }
  SetMessageTranslator(&FromCatalog);
  return true;
}
