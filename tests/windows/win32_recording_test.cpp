// A recording on Windows (run under Wine): made by wide calls under a path
// with characters outside any ANSI code page, as a user folder with a
// Chinese name has them; refused, with nothing touched, where the folder is
// missing or something is already at the path; the program's arguments read
// as Windows holds them. And the back end's failed open says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "platform/record/recording_hid_platform.h"
#include "platform/sim/sim_hid_bus.h"
#include "platform/win32/win32_arguments.h"
#include "platform/win32/win32_hid_platform.h"
#include "platform/win32/windows_api.h"

namespace {

std::wstring Wide(const std::string& utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// A folder of its own under the temporary folder, its name not ASCII.
std::string ScratchFolder(const std::string& leaf) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::u16string base(temp, temp + wcslen(temp));
  const std::string folder =
      Utf16ToUtf8(base) + "vu-录制-" + std::to_string(GetCurrentProcessId()) + "-" + leaf;
  CreateDirectoryW(Wide(folder).c_str(), nullptr);
  return folder;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Contents(const std::string& path) {
  std::FILE* f = _wfopen(Wide(path).c_str(), L"rb");
  if (f == nullptr) return "(none)";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

void Put(const std::string& path, const std::string& text) {
  std::FILE* f = _wfopen(Wide(path).c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

RecordingHeader Header() {
  RecordingHeader header;
  header.program = "update.exe";
  header.backend = "sim";
  return header;
}

TEST(Win32Recording, IsWrittenUnderAPathOutsideTheCodePageAndNamedWhenItEnds) {
  const std::string folder = ScratchFolder("ok");
  const std::string path = folder + "\\张三的录制.jsonl";
  const std::string temporary = path + ".part-" + std::to_string(GetCurrentProcessId());
  // The prefix outlives the run, and Wine gives processes the same numbers.
  DeleteFileW(Wide(path).c_str());
  DeleteFileW(Wide(temporary).c_str());
  SimHidBus bus;
  std::string error;
  auto recorder = RecordingHidPlatform::ToFile(bus, path, Header(), &error);
  ASSERT_NE(recorder, nullptr) << error;
  // Until its end it is under a name of its own; the asked one is free.
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(temporary));
  recorder->OpenInterfaceSet();
  EXPECT_TRUE(recorder->Finish("succeeded", 0));
  EXPECT_FALSE(Exists(temporary));
  const std::string text = Contents(path);
  EXPECT_EQ(text.rfind("{\"type\":\"header\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"type\":\"snapshot\""), std::string::npos) << text;
  EXPECT_NE(text.find("{\"type\":\"footer\""), std::string::npos) << text;
}

TEST(Win32Recording, IsRefusedWithNothingTouchedWhereItCannotBeANewFile) {
  const std::string folder = ScratchFolder("refused");
  const std::string firmware = folder + "\\固件.dat";
  const std::string existing = folder + "\\已有.jsonl";
  Put(firmware, "firmware bytes");
  Put(existing, "someone's file");
  struct Case {
    const char* name;
    std::string path;
    std::string said;
  } cases[] = {
      {"a folder that does not exist", folder + "\\没有\\rec.jsonl", "the folder does not exist"},
      {"the firmware file", firmware, "is the firmware file to be written"},
      {"a file already there", existing, "already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidBus bus;
    std::string error;
    auto recorder = RecordingHidPlatform::ToFile(bus, c.path, Header(), &error, firmware);
    EXPECT_EQ(recorder, nullptr);
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_FALSE(Exists(c.path + ".part-" + std::to_string(GetCurrentProcessId())));
  }
  EXPECT_EQ(Contents(firmware), "firmware bytes");
  EXPECT_EQ(Contents(existing), "someone's file");
}

TEST(Win32Arguments, KeepEveryCharacterOfAPath) {
  const std::vector<std::string> args = ArgumentsOfCommandLine(
      Wide("update.exe --record \"C:\\Users\\张三\\录制 1.jsonl\" --sim").c_str());
  const std::vector<std::string> expected = {"update.exe", "--record",
                                             "C:\\Users\\张三\\录制 1.jsonl", "--sim"};
  EXPECT_EQ(args, expected);
}

TEST(Win32HidBackEnd, AFailedOpenSaysWhyInTheSystemsWords) {
  Win32HidPlatform platform;
  const std::u16string path = u"\\\\?\\hid#vid_0000&pid_0000#no-such-device";
  EXPECT_EQ(platform.Open(path, kHidAccessWrite, kHidShareRead | kHidShareWrite, 0),
            kInvalidHidHandle);
  const std::string said = platform.LastErrorText(kInvalidHidHandle);
  const std::string prefix = "cannot open " + Utf16ToUtf8(path) + ": ";
  EXPECT_EQ(said.rfind(prefix, 0), 0u) << said;
  EXPECT_GT(said.size(), prefix.size()) << said;
}

}  // namespace
