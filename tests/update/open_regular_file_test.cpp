// OpenRegularFile on a POSIX file system: FIFOs, directories and devices
// are refused without waiting, and a name that does not convert exactly
// opens nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "platform/toolkit.h"
#include "update_fixture.h"

namespace {

// Every read of a firmware file starts here: nothing but a regular file is
// opened, a FIFO or a device never makes it wait, and a name that does not
// convert exactly opens nothing.
TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverWaits) {
  TempDir dir;
  const auto p = [&](const char* name) { return (dir.Path() / name).string(); };
  { std::ofstream(p("fw.dat"), std::ios::binary) << "0123456789"; }
  // The file a lone surrogate would become under a lenient conversion.
  { std::ofstream(p("fw\xEF\xBF\xBD.dat"), std::ios::binary) << "other"; }
  ASSERT_EQ(::mkfifo(p("pipe.dat").c_str(), 0600), 0);
  std::filesystem::create_directory(p("folder.dat"));

  struct Case {
    const char* name;
    std::u16string path;
    FileOpenError error;
    std::string kind;
  } cases[] = {
      {"regular", Utf8ToUtf16(p("fw.dat")), FileOpenError::None, ""},
      {"missing", Utf8ToUtf16(p("missing.dat")), FileOpenError::NotFound, ""},
      {"FIFO without a writer", Utf8ToUtf16(p("pipe.dat")), FileOpenError::NotRegular, "a FIFO"},
      {"directory", Utf8ToUtf16(p("folder.dat")), FileOpenError::NotRegular, "a directory"},
      {"device", u"/dev/null", FileOpenError::NotRegular, "a character device"},
      {"lone surrogate", Utf8ToUtf16(dir.Path().string()) + u"/fw\xD800.dat",
       FileOpenError::BadName, ""},
      {"empty", u"", FileOpenError::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opening = std::async(std::launch::async, [&] { return OpenRegularFile(c.path); });
    if (opening.wait_for(kWait) != std::future_status::ready) {
      // Let a waiting open go before failing.
      const int fd = ::open(p("pipe.dat").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the open waited";
    }
    const FileOpenResult r = opening.get();
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.file != nullptr, c.error == FileOpenError::None);
    EXPECT_EQ(r.kind, c.kind);
    if (r.file) {
      EXPECT_EQ(r.size, 10u);
      char buf[16] = {};
      EXPECT_EQ(r.file->Read(buf, sizeof buf), 10);
      EXPECT_EQ(std::string(buf), "0123456789");
    }
  }
}

}  // namespace
