// The update lock as a file per port, between two real processes: the
// second is refused and told the first's process number; the kernel frees
// the lock when the first ends, however it ends. Port names never reach
// outside the lock folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/file_update_locks.h"

namespace {

class FileLocksTest : public ::testing::Test {
 protected:
  FileLocksTest() {
    folder_ = std::filesystem::temp_directory_path() /
              ("vu-locks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  ~FileLocksTest() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(FileLocksTest, ASecondProcessIsRefusedUntilTheFirstEnds) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileUpdateLocks locks(folder_.string());
    UpdateLockAttempt held = locks.TryLock("usb-0000:00:14.0-3");
    const char c = held.hold != nullptr ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::pause();  // until killed: the kernel must free the lock then
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  FileUpdateLocks locks(folder_.string());
  const UpdateLockAttempt refused = locks.TryLock("usb-0000:00:14.0-3");
  EXPECT_TRUE(refused.Busy());
  EXPECT_EQ(refused.holder_pid, static_cast<uint32_t>(child));
  EXPECT_EQ(locks.Holder("usb-0000:00:14.0-3"), static_cast<uint32_t>(child));
  // Another port is another lock.
  EXPECT_FALSE(locks.TryLock("usb-0000:00:14.0-4").Busy());

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  UpdateLockAttempt granted = locks.TryLock("usb-0000:00:14.0-3");
  EXPECT_FALSE(granted.Busy());
  EXPECT_NE(granted.hold, nullptr);
  EXPECT_EQ(locks.Holder("usb-0000:00:14.0-3"), static_cast<uint32_t>(::getpid()));
  granted.hold.reset();
  EXPECT_EQ(locks.Holder("usb-0000:00:14.0-3"), 0u);
  ::close(ready[0]);
  ::close(ready[1]);
}

// The lock file is shared by every user: made by one (root here), another
// (nobody) still locks it, and is refused while the first holds it, named
// by process, never granted for an open that failed.
TEST_F(FileLocksTest, AnotherUserLocksTheSameFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::filesystem::permissions(folder_, std::filesystem::perms::all |
                                            std::filesystem::perms::sticky_bit);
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
    const std::filesystem::path path = locks.PathOf(port);
    EXPECT_EQ(path.parent_path(), folder_) << port;
    EXPECT_EQ(path.filename().string().find('/'), std::string::npos);
    EXPECT_FALSE(locks.TryLock(port).Busy()) << port;
  }
}

}  // namespace
