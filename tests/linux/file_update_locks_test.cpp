// The update lock as a file per port, between two real processes: the
// second is refused and told the first's process as the kernel names it
// (never a number from the file); the kernel frees the lock when the first
// ends, however it ends. Anything planted at the lock path is left as it
// was and refuses the lock, saying what it is. Port names never reach
// outside the lock folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/file_update_locks.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileLocksTest : public ::testing::Test {
 protected:
  FileLocksTest() {
    folder_ = fs::temp_directory_path() / ("vu-locks-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  ~FileLocksTest() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// A child that takes the lock of `port` and holds it until killed.
pid_t HoldInChild(const fs::path& folder, const std::string& port) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    FileUpdateLocks locks(folder.string());
    UpdateLockAttempt held = locks.TryLock(port);
    const char c = held.hold != nullptr ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::pause();  // until killed: the kernel must free the lock then
    ::_exit(0);
  }
  char c = 0;
  const bool held = ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  ::close(ready[1]);
  if (!held && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

TEST_F(FileLocksTest, ASecondProcessIsRefusedUntilTheFirstEnds) {
  const std::string port = "usb-0000:00:14.0-3";
  FileUpdateLocks locks(folder_.string());
  // A number left in the file by anyone is not the holder.
  { std::ofstream(locks.PathOf(port)) << "1\n"; }
  fs::permissions(locks.PathOf(port), fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::others_read);
  const pid_t child = HoldInChild(folder_, port);
  ASSERT_GT(child, 0);

  const UpdateLockAttempt refused = locks.TryLock(port);
  EXPECT_TRUE(refused.Busy());
  EXPECT_EQ(refused.holder_pid, static_cast<uint32_t>(child));
  EXPECT_EQ(refused.lock_name, locks.PathOf(port));
  EXPECT_FALSE(refused.holder_program.empty());
  EXPECT_FALSE(refused.holder_user.empty());
  EXPECT_EQ(locks.Holder(port), static_cast<uint32_t>(child));
  // Another port is another lock.
  EXPECT_FALSE(locks.TryLock("usb-0000:00:14.0-4").Busy());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(locks.Holder(port), 0u);
  UpdateLockAttempt granted = locks.TryLock(port);
  ASSERT_NE(granted.hold, nullptr);
  EXPECT_EQ(granted.problem, "");
  EXPECT_EQ(locks.Holder(port), static_cast<uint32_t>(::getpid()));
  // Within one process too, a second lock of the port is refused.
  EXPECT_TRUE(locks.TryLock(port).Busy());
  granted.hold.reset();
  EXPECT_EQ(locks.Holder(port), 0u);
  // Locked, never written: what was in the file is still there.
  EXPECT_EQ(ReadAll(locks.PathOf(port)), "1\n");
}

// Whatever stands at the lock path that is not a lock file of its own:
// refused, never granted, with what it is; it, and what it points to, left
// as they were, and no updater waits on it.
TEST_F(FileLocksTest, WhatIsPlantedAtTheLockPathIsLeftAsItIs) {
  const fs::path outside = folder_ / "outside";
  fs::create_directories(outside);
  const fs::path target = outside / "secret";
  { std::ofstream(target) << "thirty-two bytes of a root file\n"; }
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path locks_folder = folder_ / "locks";
  fs::create_directories(locks_folder);
  FileUpdateLocks locks(locks_folder.string());
  const std::string port = "usb-0000:00:14.0-7";
  const fs::path path = locks.PathOf(port);

  struct Row {
    const char* name;
    std::function<void()> plant;
    const char* says;
  };
  const Row rows[] = {
      {"symbolic link", [&] { fs::create_symlink(target, path); }, "is a symbolic link"},
      {"dangling symbolic link", [&] { fs::create_symlink(outside / "none", path); },
       "is a symbolic link"},
      {"hard link", [&] { fs::create_hard_link(target, path); }, "is a file with 2 links"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, "is a FIFO"},
      {"directory", [&] { fs::create_directory(path); }, "is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.plant();
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    const UpdateLockAttempt attempt = locks.TryLock(port);
    EXPECT_EQ(attempt.hold, nullptr);
    EXPECT_FALSE(attempt.Busy());
    EXPECT_NE(attempt.problem.find(path.string() + " " + row.says), std::string::npos)
        << attempt.problem;
    EXPECT_NE(attempt.problem.find("of user "), std::string::npos) << attempt.problem;
    EXPECT_NE(attempt.problem.find("nothing was touched: root may remove it"), std::string::npos)
        << attempt.problem;
    EXPECT_EQ(locks.Holder(port), 0u);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(ReadAll(target), "thirty-two bytes of a root file\n");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    struct stat planted {};
    ASSERT_EQ(::lstat(path.c_str(), &planted), 0) << "the planted object is gone";
    fs::remove(path);
    // Removed, the next lock makes its file anew.
    UpdateLockAttempt again = locks.TryLock(port);
    EXPECT_NE(again.hold, nullptr);
    EXPECT_EQ(again.problem, "");
    again.hold.reset();
    fs::remove(path);
  }
}

// The process named is the one the kernel says holds the lock: a holder
// that is not an updater (flock(1)) is named as it is, whatever number the
// file holds.
TEST_F(FileLocksTest, TheHolderIsTheKernelsNotTheFilesNumber) {
  FileUpdateLocks locks(folder_.string());
  const std::string port = "usb-1";
  { std::ofstream(locks.PathOf(port)) << "1\n"; }
  const int fd = ::open(locks.PathOf(port).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const UpdateLockAttempt refused = locks.TryLock(port);
  EXPECT_TRUE(refused.Busy());
  EXPECT_EQ(refused.holder_pid, static_cast<uint32_t>(::getpid()));
  ::close(fd);
  EXPECT_NE(locks.TryLock(port).hold, nullptr);
}

TEST(FlockHolder, ReadsTheHoldersLineAndNoWaitersOrOtherLocks) {
  const std::string text =
      "1: POSIX  ADVISORY  WRITE 11 00:1a:77 0 EOF\n"
      "2: FLOCK  ADVISORY  READ 12 00:1a:77 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 13 00:1b:77 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 14 00:1a:77 0 EOF\n"
      "4: OFDLCK ADVISORY  WRITE -1 00:1a:77 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 15 00:1a:77 0 EOF\n";
  const unsigned long long dev = makedev(0, 0x1a);
  EXPECT_EQ(FlockHolderOf(dev, 77, &text), 15u);
  EXPECT_EQ(FlockHolderOf(dev, 78, &text), 0u);
  EXPECT_EQ(FlockHolderOf(makedev(0, 0x1b), 77, &text), 13u);
  const std::string none;
  EXPECT_EQ(FlockHolderOf(dev, 77, &none), 0u);
}

// The lock file is shared by every user: made by one (root here), another
// (nobody) still locks it, and is refused while the first holds it, named
// by process, never granted for an open that failed.
TEST_F(FileLocksTest, AnotherUserLocksTheSameFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(folder_, fs::perms::all | fs::perms::sticky_bit);
  FileUpdateLocks locks(folder_.string());
  const std::string port = "usb-0000:00:14.0-5";
  // Made and let go by root first; then held by root while nobody tries.
  locks.TryLock(port).hold.reset();
  UpdateLockAttempt held = locks.TryLock(port);
  ASSERT_NE(held.hold, nullptr);
  ASSERT_EQ(held.problem, "");
  // What the other user's attempts gave: 'b' busy naming us, 'g' granted
  // without a problem, anything else a failure.
  auto as_nobody = [&](bool expect_busy) {
    int result[2];
    EXPECT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      FileUpdateLocks theirs(folder_.string());
      const UpdateLockAttempt attempt = theirs.TryLock(port);
      char c = 'x';
      if (attempt.Busy() && attempt.holder_pid == static_cast<uint32_t>(::getppid())) c = 'b';
      if (attempt.hold != nullptr && attempt.problem.empty()) c = 'g';
      if (::write(result[1], &c, 1) != 1) ::_exit(2);
      ::_exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(result[0], &c, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(result[0]);
    ::close(result[1]);
    EXPECT_EQ(c, expect_busy ? 'b' : 'g');
  };
  as_nobody(/*expect_busy=*/true);
  held.hold.reset();
  as_nobody(/*expect_busy=*/false);
  // And root locks the file nobody held last.
  UpdateLockAttempt again = locks.TryLock(port);
  EXPECT_NE(again.hold, nullptr);
  EXPECT_EQ(again.problem, "");
}

TEST_F(FileLocksTest, PortNamesStayInsideTheFolder) {
  FileUpdateLocks locks(folder_.string());
  for (const std::string port : {"../../etc/passwd", "a/b", "", "usb-1:2.3", "\xff\n"}) {
    const fs::path path = locks.PathOf(port);
    EXPECT_EQ(path.parent_path(), folder_) << port;
    EXPECT_EQ(path.filename().string().find('/'), std::string::npos);
    EXPECT_FALSE(locks.TryLock(port).Busy()) << port;
  }
}

}  // namespace
