// The program's arguments as Windows holds them, in UTF-16, given in UTF-8:
// the narrow argv of the C runtime is in the ANSI code page, where a path
// in a user folder with a Chinese name is lost.
#pragma once

#include <string>
#include <vector>

// The arguments after the program's name, from GetCommandLineW.
std::vector<std::string> Win32Arguments();
// Every argument of `command_line`, the program's name first, split as
// Windows splits them (CommandLineToArgvW).
std::vector<std::string> ArgumentsOfCommandLine(const wchar_t* command_line);
// Tells what went wrong with the arguments, or after the dialog, in a
// message box of its own (the program has no console); returns when it is
// closed.
void ShowProgramMessage(const std::string& text);
