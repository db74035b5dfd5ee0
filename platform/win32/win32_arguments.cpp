/*
 * Takes the UTF-16 command line from Windows, lets the system split it and turns each piece into
 * UTF-8; a message for the user goes the other way, from UTF-8 to UTF-16.
 */
#include "platform/win32/win32_arguments.h"

#include <windows.h>
#include <shellapi.h>

namespace {

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminator: 1 is an empty text and 0 a failed conversion, and both give
  // an empty string.
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

}  // namespace

std::vector<std::string> ArgumentsOfCommandLine(const wchar_t* command_line) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(command_line, &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8(argv[i]));
  // The pointers and their strings are one block, freed once the copies are made.
  LocalFree(argv);
  return args;
}

std::vector<std::string> Win32Arguments() {
  std::vector<std::string> args = ArgumentsOfCommandLine(GetCommandLineW());
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void ShowProgramMessage(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  MessageBoxW(nullptr, wide.c_str(), L"update.exe", MB_OK | MB_ICONERROR);
}
