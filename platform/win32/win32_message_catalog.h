// The command line's own messages in the user's language on Windows: the
// Chinese (PRC) catalogue of po/ compiled into the program, so that it
// needs no file beside it.
#pragma once

#include <cstdint>

// Routes Tr through the built-in catalogue when `ui_language` is 0x0804;
// any other language keeps the English messages. Call once at start-up.
void UseBuiltInCatalog(uint16_t ui_language);
