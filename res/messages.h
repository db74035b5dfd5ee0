// The program's own messages (the command line's, the terminal's, the
// reasons an update stopped), apart from the dialog's texts in the string
// table. Each is written in English and passed through Tr, which a front end
// points at a message catalogue for the user's language; without one the
// English text stands. The marks are what the catalogue's extraction looks
// for, so every message goes through Tr or TrFormat at the place it is
// written.
#pragma once

#include <cstdarg>
#include <string>

// Gives the translation of `english`, or `english` itself.
using MessageTranslator = const char* (*)(const char* english);

// Installs the translator for the whole process (null: English). Set once at
// start-up, before any message is made.
void SetMessageTranslator(MessageTranslator translator);

// The message in the user's language.
[[gnu::format_arg(1)]] const char* Tr(const char* english);

// `format` filled with `args` in printf's manner, untranslated.
[[gnu::format(printf, 1, 0)]] std::string FormatArgs(const char* format, va_list args);

// The message in the user's language, filled in printf's manner; a
// translation may take the arguments in another order ("%2$s ... %1$s").
[[gnu::format(printf, 1, 2)]] std::string TrFormat(const char* english, ...);
