// The program's own messages in the user's language on Linux: gettext's
// catalogue of the domain "vantrel-update", used when the dialog's rule for
// the language (ui_language.h) gives Chinese (PRC).
#pragma once

#include <cstdint>
#include <string>

// The text domain, and the folder its catalogues are looked up under:
// share/locale beside the program's bin folder (so an installed program
// and one in a build tree both find theirs).
inline constexpr const char* kMessageDomain = "vantrel-update";
std::string MessageCatalogDir();

// Routes Tr through the catalogue when `ui_language` is 0x0804; any other
// language keeps the English messages. Call once at start-up. False when a
// catalogue was wanted but cannot be used (the messages stay English).
bool UseMessageCatalog(uint16_t ui_language);
