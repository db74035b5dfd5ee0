#include "platform/linux/file_update_locks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool WritableFolder(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] != '\0' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path, W_OK | X_OK) == 0;
}

std::string ChooseFolder() {
  const char* candidates[] = {std::getenv("VANTREL_LOCK_DIR"), "/run/lock",
                              std::getenv("XDG_RUNTIME_DIR"), "/tmp"};
  for (const char* c : candidates) {
    if (WritableFolder(c)) return c;
  }
  return "/tmp";
}

uint32_t ReadPid(int fd) {
  char text[16] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

struct HeldFile {
  int fd = -1;
  ~HeldFile() {
    // Emptied first, so that nobody reads a stale process number from a
    // file that is no longer locked.
    if (::ftruncate(fd, 0) != 0) {
    }
    ::close(fd);
  }
};

}  // namespace

FileUpdateLocks::FileUpdateLocks(std::string folder)
    : folder_(folder.empty() ? ChooseFolder() : std::move(folder)) {}

std::string FileUpdateLocks::PathOf(const std::string& key) const {
  // A port name becomes a file name: anything but letters, digits, '.', '-'
  // and '_' is written as %XX, so no port reaches outside the folder.
  std::string name = "vantrel-update-";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : key.empty() ? std::string("any") : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return folder_ + "/" + name + ".lock";
}

namespace {

// The lock file, opened so that flock works on it: made by whoever comes
// first, readable and writable by every user (the folder is sticky and
// shared, and the next updater may be another user, or root, whom
// fs.protected_regular forbids O_CREAT on another user's file there). A
// file this process may only read still locks; its holder number is then
// not written.
int OpenLockFile(const std::string& path, bool* writable) {
  *writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Not left to the umask: any user may lock it after us.
    if (fd >= 0) (void)::fchmod(fd, 0666);
    // Made by another updater in between.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0 && errno == EACCES) {
    *writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  return fd;
}

}  // namespace

UpdateLockAttempt FileUpdateLocks::TryLock(const std::string& key) {
  UpdateLockAttempt attempt;
  const std::string path = PathOf(key);
  bool writable = true;
  const int fd = OpenLockFile(path, &writable);
  if (fd < 0) {
    attempt.problem = path + ": " + std::strerror(errno);
    // Without a lock file the update still runs: see the seam.
    attempt.hold = std::make_shared<int>(0);
    return attempt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      attempt.problem = path + ": " + std::strerror(errno);
      attempt.hold = std::make_shared<int>(0);
      ::close(fd);
      return attempt;
    }
    // A holder writes its number just after it has the lock: give it that
    // moment rather than name process 0.
    attempt.holder_pid = ReadPid(fd);
    for (int i = 0; i < 20 && attempt.holder_pid == 0; ++i) {
      ::usleep(1000);
      attempt.holder_pid = ReadPid(fd);
    }
    ::close(fd);
    return attempt;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (writable && (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)) {
    // The lock holds without the number; the next updater names no process.
  }
  auto held = std::make_shared<HeldFile>();
  held->fd = fd;
  attempt.hold = held;
  return attempt;
}

uint32_t FileUpdateLocks::Holder(const std::string& key) {
  const std::string path = PathOf(key);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  // Read, never locked: even a brief shared lock would make an update that
  // starts at that moment busy. The holder empties the file as it lets go;
  // a number left by a holder that died is no process any more.
  const uint32_t pid = ReadPid(fd);
  ::close(fd);
  if (pid == 0) return 0;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? pid : 0;
}
