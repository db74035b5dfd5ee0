#include "platform/linux/file_update_locks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

std::string UserName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A folder every user may make files in, which nobody but root can take
// away or swap: root's, sticky, writable by all. "" when `path` is one;
// otherwise what it is.
std::string SharedFolderFault(const char* path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) {
    return std::string(path) + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return std::string(path) + " is not a directory";
  if (st.st_uid != 0 || (st.st_mode & S_ISVTX) == 0 || (st.st_mode & S_IWOTH) == 0) {
    return std::string(path) + " is not writable by every user (mode " + Octal(st.st_mode) +
           ", owner " + UserName(st.st_uid) + ")";
  }
  if (::access(path, W_OK | X_OK) != 0) return std::string(path) + ": " + std::strerror(errno);
  return "";
}

// What stands at a lock path that is not a lock file of its own.
std::string WhatIs(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device node";
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
  return "a file";
}

std::string Planted(const std::string& path, const struct stat& st, const std::string& why) {
  return path + " is " + WhatIs(st) + " of user " + UserName(st.st_uid) + why +
         "; nothing was touched: root may remove it, and the next update makes it anew";
}

std::string ProcLine(uint32_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string text;
  std::getline(in, text);
  return text;
}

// The user a process runs as (its effective user), "" when not known.
std::string ProcessUser(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return UserName(static_cast<uid_t>(effective));
  }
  return "";
}

struct HeldFile {
  int fd = -1;
  ~HeldFile() { ::close(fd); }
};

}  // namespace

uint32_t FlockHolderOf(unsigned long long dev, unsigned long long ino,
                       const std::string* locks_text) {
  std::string text;
  if (locks_text != nullptr) {
    text = *locks_text;
  } else {
    std::ifstream in("/proc/locks");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // "7: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's line has
  // "->" after the number, and is not a holder.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, file;
    if (!(fields >> id >> kind >> mode >> access >> pid >> file)) continue;
    if (kind != "FLOCK" || access != "WRITE") continue;
    unsigned int major_of = 0, minor_of = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu%c", &major_of, &minor_of, &inode, &end) != 3) {
      continue;
    }
    if (major_of != major(dev) || minor_of != minor(dev) || inode != ino) continue;
    const long number = std::strtol(pid.c_str(), nullptr, 10);
    if (number > 0) return static_cast<uint32_t>(number);
  }
  return 0;
}

FileUpdateLocks::FileUpdateLocks(std::string folder, bool without_shared_folder)
    : folder_(std::move(folder)), without_shared_folder_(without_shared_folder) {
  if (!folder_.empty()) return;
  const char* chosen = std::getenv("VANTREL_LOCK_DIR");
  if (chosen != nullptr && chosen[0] != '\0') {
    folder_ = chosen;
    return;
  }
  // The package's folder is not followed through a link: anyone may have
  // put one in /run/lock before it was made.
  const std::string package = SharedFolderFault(kPackageFolder, /*follow=*/false);
  const std::string system = SharedFolderFault("/run/lock", /*follow=*/true);
  if (package.empty()) {
    folder_ = kPackageFolder;
  } else if (system.empty()) {
    folder_ = "/run/lock";
  } else {
    folder_ = "/run/lock";
    no_folder_ = "no lock folder shared by every user: " + package + "; " + system;
  }
}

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

UpdateLockAttempt FileUpdateLocks::TryLock(const std::string& key) {
  UpdateLockAttempt attempt;
  const std::string path = PathOf(key);
  attempt.lock_name = path;
  if (!no_folder_.empty()) {
    attempt.problem = no_folder_;
    // Unlocked, as asked: the hold excludes nobody.
    if (without_shared_folder_) attempt.hold = std::make_shared<int>(0);
    return attempt;
  }
  // Locked, never written: a read-only descriptor is all flock needs, and
  // lets every user lock a file that another made. Nothing that is not a
  // file of its own is opened at all (a FIFO, a device), and the opening
  // follows no link and waits for nothing.
  const int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // The file may be removed and made anew (by root) between our opening
  // and our lock: the lock then holds a file nobody else will open.
  for (int attempt_number = 0; attempt_number < 3; ++attempt_number) {
    struct stat at {};
    int fd = -1;
    if (::lstat(path.c_str(), &at) != 0) {
      if (errno != ENOENT) {
        attempt.problem = "cannot look at " + path + ": " + std::strerror(errno);
        return attempt;
      }
      fd = ::open(path.c_str(), kOpen | O_CREAT | O_EXCL, 0644);
      if (fd < 0 && errno == EEXIST) continue;  // made by another in between
      if (fd < 0) {
        attempt.problem = "cannot make " + path + ": " + std::strerror(errno);
        return attempt;
      }
      // Ours: readable by every user whatever the umask, for their lock.
      (void)::fchmod(fd, 0644);
      if (::fstat(fd, &at) != 0) {
        ::close(fd);
        attempt.problem = "cannot look at " + path + ": " + std::strerror(errno);
        return attempt;
      }
    } else {
      if (!S_ISREG(at.st_mode) || at.st_nlink != 1) {
        attempt.problem = Planted(path, at, ", not a lock file of its own");
        return attempt;
      }
      fd = ::open(path.c_str(), kOpen);
      if (fd < 0 && errno == ENOENT) continue;
      if (fd < 0 && errno == EACCES) {
        attempt.problem = Planted(path, at, " that this user may not read");
        return attempt;
      }
      if (fd < 0) {
        attempt.problem = "cannot open " + path + ": " + std::strerror(errno);
        return attempt;
      }
      struct stat opened {};
      if (::fstat(fd, &opened) != 0 || opened.st_dev != at.st_dev || opened.st_ino != at.st_ino ||
          !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
        ::close(fd);
        continue;  // swapped between the look and the opening: look again
      }
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error != EWOULDBLOCK) {
        attempt.problem = "cannot lock " + path + ": " + std::strerror(error);
        return attempt;
      }
      attempt.holder_pid = FlockHolderOf(at.st_dev, at.st_ino);
      if (attempt.holder_pid != 0) {
        attempt.holder_user = ProcessUser(attempt.holder_pid);
        attempt.holder_program = ProcLine(attempt.holder_pid, "comm");
      }
      return attempt;
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != at.st_dev || now.st_ino != at.st_ino) {
      ::close(fd);
      continue;
    }
    auto held = std::make_shared<HeldFile>();
    held->fd = fd;
    attempt.hold = held;
    return attempt;
  }
  attempt.problem = path + " keeps changing; nothing was touched";
  return attempt;
}

uint32_t FileUpdateLocks::Holder(const std::string& key) {
  // Looked at, never opened or locked: even a brief lock would make an
  // update that starts at that moment busy.
  struct stat st {};
  if (!no_folder_.empty() || ::lstat(PathOf(key).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return 0;
  }
  return FlockHolderOf(st.st_dev, st.st_ino);
}
