// The update lock against a hostile local user, in the kernel tier's guest:
// with the kernel's protections of links, FIFOs and files in sticky folders
// off, what another user plants at a receiver's lock path (a link, a FIFO,
// a directory, a held file with a false process number) is met by root and
// by an unprivileged user. Each run ends within its bound, says what it
// met, changes nothing outside the lock folder, and sends the receiver
// nothing; two real updaters of one receiver never both write it, whoever
// they run as. Needs root and /dev/uhid; skips elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dat_file.h"
#include "platform/linux/file_update_locks.h"
#include "platform/linux/uhid_device.h"
#include "wire/receiver_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;     // the unprivileged updater
constexpr uid_t kPlanter = 1000;     // the user who plants
constexpr milliseconds kBound(60000);
const std::string kPort = "usb-0000:00:14.0-9";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Program(const std::string& built, const std::string& name) {
  return access(built.c_str(), X_OK) == 0 ? built : name;
}

std::string NameOf(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// A program run as `uid`, its standard input empty and its output to
// files; killed when the test ends without waiting for it.
class Process {
 public:
  Process(uid_t uid, const std::string& program, const std::vector<std::string>& args,
      const std::string& out, const std::string& err) {
    pid_ = fork();
    if (pid_ != 0) return;
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(120);
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
      _exit(121);
    }
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit status, or -1 when it still runs after `bound`.
  int Wait(milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A process of `uid` that holds `path` with flock(2) until killed.
class FlockHolder {
 public:
  FlockHolder(uid_t uid, const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
      const int fd = open(path.c_str(), O_RDONLY);
      const char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      pause();
      _exit(0);
    }
    char c = 0;
    held_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    close(ready[1]);
  }
  ~FlockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Held() const { return held_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// What a file is: kind, mode, owner, links, and its bytes when a file.
std::string Snapshot(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "absent";
  std::string text = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
                     std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                     std::to_string(st.st_nlink);
  if (S_ISREG(st.st_mode)) text += " " + ReadFile(path);
  return text;
}

class UpdateLockKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VU_KERNEL_TIER") == nullptr) {
      GTEST_SKIP() << "changes the machine's sysctls and lock folder: the kernel tier's guest only";
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!UhidDevice::Available()) GTEST_SKIP() << "/dev/uhid cannot be opened here";
    // The kernel would refuse some of the plants itself: off, so that the
    // updater's own checks are what is tried.
    for (const char* knob : {"protected_hardlinks", "protected_symlinks", "protected_regular",
                             "protected_fifos"}) {
      WriteText(std::string("/proc/sys/fs/") + knob, "0\n");
      ASSERT_EQ(ReadFile(std::string("/proc/sys/fs/") + knob), "0\n") << knob;
    }
    // The folder as the package makes it at boot.
    mkdir("/run/lock", 01777);
    chmod("/run/lock", 01777);
    mkdir(FileUpdateLocks::kPackageFolder, 01777);
    ASSERT_EQ(chmod(FileUpdateLocks::kPackageFolder, 01777), 0);
    unsetenv("VANTREL_LOCK_DIR");
    // In the lock folder's file system, so that a hard link can reach it.
    char dir[] = "/run/vu-locks.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir_.c_str(), 0755);
    lock_ = FileUpdateLocks(FileUpdateLocks::kPackageFolder).PathOf(kPort);
    // A root file nobody else may read, and a folder of the planter's.
    secret_ = dir_ + "/secret";
    WriteText(secret_, "thirty-two bytes of a root file\n");
    chmod(secret_.c_str(), 0600);
    theirs_ = dir_ + "/theirs";
    mkdir(theirs_.c_str(), 0755);
    ASSERT_EQ(chown(theirs_.c_str(), kPlanter, kPlanter), 0);
    const DatFile dat = MakeDat(0x000000D7, 0x600A, 0x4000, 0x1400, 33);
    ASSERT_TRUE(WriteDatFile(dir_ + "/fw.dat", dat));
    chmod((dir_ + "/fw.dat").c_str(), 0644);
    image_ = std::vector<uint8_t>(dat.image.begin() + 0x4000, dat.image.end());
  }
  void TearDown() override {
    if (dir_.empty()) return;
    unlink(lock_.c_str());
    rmdir(lock_.c_str());
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A receiver in application mode on kPort, its node open to every user.
  std::unique_ptr<Process> StartReceiver(const std::string& name) {
    auto receiver = std::make_unique<Process>(
        0, Program(VU_VIRTUAL_RECEIVER_PATH, "vantrel-virtual-receiver"),
        std::vector<std::string>{"--mode", "app", "--product", "0x600A", "--version", "0xD2",
                                 "--next-version", "0xD7", "--zone-addr", "0x4000", "--phys",
                                 kPort + "/input0", "--ready-file", dir_ + "/" + name + ".ready",
                                 "--record", dir_ + "/" + name + ".record", "--dump-zone",
                                 dir_ + "/" + name + ".zone"},
        dir_ + "/" + name + ".out", dir_ + "/" + name + ".err");
    const auto deadline = Clock::now() + kBound;
    std::string ready;
    while (Clock::now() < deadline && ready.empty()) {
      ready = ReadFile(dir_ + "/" + name + ".ready");
      if (ready.empty()) std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_FALSE(ready.empty()) << "the receiver did not appear: "
                                << ReadFile(dir_ + "/" + name + ".err");
    OpenToEveryUser(ready.substr(0, ready.find('\n')));
    return receiver;
  }
  // The node is made by the kernel's own thread, maybe after the ready
  // file: it is waited for (bounded).
  static void OpenToEveryUser(const std::string& node) {
    const auto deadline = Clock::now() + kBound;
    while (chmod(node.c_str(), 0666) != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // What the receiver was sent, once it has left the bus.
  std::string StopReceiver(Process& receiver, const std::string& name) {
    receiver.Signal(SIGTERM);
    EXPECT_EQ(receiver.Wait(kBound), 0) << ReadFile(dir_ + "/" + name + ".err");
    return ReadFile(dir_ + "/" + name + ".record");
  }
  std::unique_ptr<Process> StartUpdate(uid_t uid, const std::string& name,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--yes", "--trace", "--wait", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"update", dir_ + "/fw.dat"});
    return std::make_unique<Process>(uid, Program(VU_UPDATE_PATH, "vantrel-update"), args,
                                 dir_ + "/" + name + ".uout", dir_ + "/" + name + ".uerr");
  }
  // The reason lines of an update's standard error.
  std::string Reasons(const std::string& name) const {
    std::string reasons;
    std::istringstream lines(ReadFile(dir_ + "/" + name + ".uerr"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("vantrel-update: ", 0) == 0) reasons += line + "\n";
    }
    return reasons;
  }
  // Whether the update's standard error reached its write, within the bound.
  bool WaitForProgress(Process& update, const std::string& name) {
    const auto deadline = Clock::now() + kBound;
    while (Clock::now() < deadline) {
      if (ReadFile(dir_ + "/" + name + ".uerr").find("\nprogress") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    (void)update;
    return false;
  }

  std::string dir_, lock_, secret_, theirs_;
  std::vector<uint8_t> image_;
};

std::string Erases(const std::string& record) {
  std::string erases;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("boot " + std::to_string(CMD_ERASE) + " ", 0) == 0) erases += line + "\n";
  }
  return erases;
}

TEST_F(UpdateLockKernelTest, WhatAnotherUserPlantsAtTheLockPathTurnsNoUpdater) {
  // Each row plants as kPlanter, and gives the reason the update must say.
  struct Row {
    const char* name;
    std::function<std::unique_ptr<FlockHolder>()> plant;
    std::function<std::string(const FlockHolder*)> says;
    std::vector<std::string> outside;  // what must stay as it was
  };
  auto as_planter = [&](const std::string& path) { lchown(path.c_str(), kPlanter, kPlanter); };
  const std::string refused = "vantrel-update: cannot take the update lock: " + lock_ + " is ";
  const std::string untouched =
      " of user " + NameOf(kPlanter) +
      ", not a lock file of its own; nothing was touched: root may remove it, and the next "
      "update makes it anew\n";
  auto held_by = [&](const FlockHolder* holder) {
    const std::string comm = ReadFile("/proc/" + std::to_string(holder->Pid()) + "/comm");
    return "vantrel-update: another update of this receiver is running: process " +
           std::to_string(holder->Pid()) + " (" + comm.substr(0, comm.find('\n')) +
           ") of user " + NameOf(kPlanter) + " holds " + lock_ + "\n";
  };
  const std::vector<Row> rows = {
      {"symbolic link to a root file",
       [&] {
         EXPECT_EQ(symlink(secret_.c_str(), lock_.c_str()), 0);
         as_planter(lock_);
         return nullptr;
       },
       [&](const FlockHolder*) { return refused + "a symbolic link" + untouched; },
       {secret_}},
      {"hard link to a root file",
       [&] {
         EXPECT_EQ(link(secret_.c_str(), lock_.c_str()), 0);
         return nullptr;
       },
       [&](const FlockHolder*) {
         return refused + "a file with 2 links of user " + NameOf(0) +
                untouched.substr(untouched.find(','));
       },
       {secret_}},
      {"FIFO",
       [&] {
         EXPECT_EQ(mkfifo(lock_.c_str(), 0666), 0);
         as_planter(lock_);
         return nullptr;
       },
       [&](const FlockHolder*) { return refused + "a FIFO" + untouched; },
       {}},
      {"directory",
       [&] {
         EXPECT_EQ(mkdir(lock_.c_str(), 0777), 0);
         as_planter(lock_);
         return nullptr;
       },
       [&](const FlockHolder*) { return refused + "a directory" + untouched; },
       {}},
      {"another user's file held with flock",
       [&] {
         WriteText(lock_, "");
         as_planter(lock_);
         chmod(lock_.c_str(), 0644);
         return std::make_unique<FlockHolder>(kPlanter, lock_);
       },
       held_by,
       {}},
      {"the same with a false process number in it",
       [&] {
         WriteText(lock_, "1\n");
         as_planter(lock_);
         chmod(lock_.c_str(), 0644);
         return std::make_unique<FlockHolder>(kPlanter, lock_);
       },
       held_by,
       {}},
  };
  int runs = 0;
  for (const Row& row : rows) {
    for (const uid_t uid : {uid_t{0}, kNobody}) {
      SCOPED_TRACE(std::string(row.name) + ", met by " + (uid == 0 ? "root" : "nobody"));
      const std::string name = "receiver-" + std::to_string(++runs);
      std::unique_ptr<Process> receiver = StartReceiver(name);
      std::unique_ptr<FlockHolder> holder = row.plant();
      if (holder != nullptr) {
        ASSERT_TRUE(holder->Held());
      }
      std::vector<std::string> before;
      for (const std::string& path : row.outside) before.push_back(Snapshot(path));
      const std::string planted = Snapshot(lock_);

      std::unique_ptr<Process> update = StartUpdate(uid, name);
      EXPECT_EQ(update->Wait(kBound), 1) << "an updater that did not end (-1) or did not fail";
      EXPECT_EQ(Reasons(name), row.says(holder.get()))
          << ReadFile(dir_ + "/" + name + ".uerr");
      for (size_t i = 0; i < row.outside.size(); ++i) {
        EXPECT_EQ(Snapshot(row.outside[i]), before[i]) << row.outside[i] << " changed";
      }
      EXPECT_EQ(Snapshot(lock_), planted) << "the planted object changed";
      EXPECT_EQ(StopReceiver(*receiver, name), "") << "the receiver was sent reports";
      holder.reset();
      unlink(lock_.c_str());
      rmdir(lock_.c_str());
    }
  }
}

// Two real updaters of one receiver, the second started while the first
// writes (stopped at its first block): the second, root or not, touches
// nothing and names the first; the first goes on to its success, and the
// receiver was erased once.
TEST_F(UpdateLockKernelTest, RootAndAUserExcludeEachOtherThroughOneFolder) {
  for (const uid_t second_uid : {uid_t{0}, kNobody}) {
    SCOPED_TRACE(second_uid == 0 ? "second run by root" : "second run by nobody");
    // Files of this round's own: nothing an earlier round wrote is read.
    const std::string round = second_uid == 0 ? "-root" : "-nobody";
    const std::string name = "receiver" + round;
    std::unique_ptr<Process> receiver = StartReceiver(name);
    std::unique_ptr<Process> first = StartUpdate(0, "first" + round);
    ASSERT_TRUE(WaitForProgress(*first, "first" + round)) << ReadFile(dir_ + "/first" + round + ".uerr");
    first->Signal(SIGSTOP);
    // The receiver in its boot loader, open to the second as well.
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
      if (entry.path().filename().string().rfind("hidraw", 0) == 0) {
        chmod(entry.path().c_str(), 0666);
      }
    }
    std::unique_ptr<Process> second = StartUpdate(second_uid, "second" + round);
    EXPECT_EQ(second->Wait(kBound), 1);
    EXPECT_EQ(Reasons("second" + round),
              "vantrel-update: another update of this receiver is running: process " +
                  std::to_string(first->Pid()) + " (vantrel-update) of user " + NameOf(0) +
                  " holds " + lock_ + "\n")
        << ReadFile(dir_ + "/second" + round + ".uerr");
    first->Signal(SIGCONT);
    EXPECT_EQ(first->Wait(kBound), 0) << ReadFile(dir_ + "/first" + round + ".uerr");
    const std::string record = StopReceiver(*receiver, name);
    const std::string erases = Erases(record);
    EXPECT_EQ(std::count(erases.begin(), erases.end(), '\n'), 1) << "erased more than once:\n"
                                                                 << erases;
    const std::string zone = ReadFile(dir_ + "/" + name + ".zone");
    EXPECT_TRUE(std::vector<uint8_t>(zone.begin(), zone.begin() + std::min(zone.size(), image_.size())) ==
                image_)
        << "the receiver does not hold the first's image";
  }
}

// No folder that every user shares: refused for root and for a user alike,
// saying so; an update told to go on unlocked does, and says that too.
TEST_F(UpdateLockKernelTest, WithoutASharedFolderTheUpdateGoesOnOnlyWhenTold) {
  ASSERT_EQ(chmod(FileUpdateLocks::kPackageFolder, 0755), 0);
  ASSERT_EQ(chmod("/run/lock", 0755), 0);
  const std::string no_folder =
      "no lock folder shared by every user: /run/lock/vantrel-update is not writable by every "
      "user (mode 0755, owner " + NameOf(0) + "); /run/lock is not writable by every user (mode "
      "0755, owner " + NameOf(0) + ")";
  for (const uid_t uid : {uid_t{0}, kNobody}) {
    SCOPED_TRACE(uid == 0 ? "root" : "nobody");
    const std::string name = uid == 0 ? "receiver-root" : "receiver-nobody";
    std::unique_ptr<Process> receiver = StartReceiver(name);
    std::unique_ptr<Process> update = StartUpdate(uid, name);
    EXPECT_EQ(update->Wait(kBound), 1);
    EXPECT_EQ(Reasons(name), "vantrel-update: cannot take the update lock: " + no_folder + "\n");
    EXPECT_EQ(StopReceiver(*receiver, name), "");
  }
  std::unique_ptr<Process> receiver = StartReceiver("receiver");
  std::unique_ptr<Process> update = StartUpdate(0, "update", {"--no-shared-lock"});
  EXPECT_EQ(update->Wait(kBound), 0) << ReadFile(dir_ + "/update.uerr");
  EXPECT_NE(ReadFile(dir_ + "/update.uerr")
                .find(no_folder + "; going on without the update lock, as --no-shared-lock asks"),
            std::string::npos)
      << ReadFile(dir_ + "/update.uerr");
  EXPECT_NE(Erases(StopReceiver(*receiver, "receiver")), "");
  chmod("/run/lock", 01777);
  chmod(FileUpdateLocks::kPackageFolder, 01777);
}

}  // namespace
