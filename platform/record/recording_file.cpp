#include "platform/record/recording_file.h"

#include "platform/record/recording_hid_platform.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  }
  return wide;
}

std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0,
                                        nullptr, nullptr);
    out.resize(static_cast<size_t>(len > 0 ? len : 0));
    if (len > 0) {
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr,
                          nullptr);
    }
  }
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "error " + std::to_string(code) : out;
}

struct Identity {
  DWORD volume = 0;
  DWORD high = 0, low = 0;
};

// The file at `path` (links followed), when there is one.
bool IdentityOf(const std::string& path, Identity* id) {
  HANDLE h = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return false;
  *id = Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

bool SameFile(const Identity& a, const Identity& b) {
  return a.volume == b.volume && a.high == b.high && a.low == b.low;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

// A new file, never one that is there; null with the system's words.
std::FILE* CreateNew(const std::string& path, std::string* why, bool* taken) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    *why = code == ERROR_PATH_NOT_FOUND ? std::string("the folder does not exist")
                                        : SystemText(code);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    *why = std::strerror(errno);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr) {
    *why = std::strerror(errno);
    _close(fd);
  }
  return stream;
}

// Gives `from` the name `to`, never over something there; "" or why not.
std::string NameWithoutReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0) != 0) return {};
  return SystemText(GetLastError());
}

#else

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};

bool IdentityOf(const std::string& path, Identity* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *id = Identity{st.st_dev, st.st_ino};
  return true;
}

bool SameFile(const Identity& a, const Identity& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

long ProcessId() { return static_cast<long>(getpid()); }

std::FILE* CreateNew(const std::string& path, std::string* why, bool* taken) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *taken = errno == EEXIST;
    *why = errno == ENOENT ? std::string("the folder does not exist") : std::strerror(errno);
    return nullptr;
  }
  std::FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    *why = std::strerror(errno);
    close(fd);
    unlink(path.c_str());
  }
  return stream;
}

std::string NameWithoutReplacing(const std::string& from, const std::string& to) {
#if defined(RENAME_NOREPLACE)
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::strerror(errno);
#endif
  // A file system without that rename: a second name, then the first goes.
  if (link(from.c_str(), to.c_str()) != 0) return std::strerror(errno);
  unlink(from.c_str());
  return {};
}

#endif

}  // namespace

std::unique_ptr<RecordingFile> RecordingFile::Create(const std::string& path,
                                                     const std::string& avoid,
                                                     std::string* error) {
  Identity target, firmware;
  if (!avoid.empty() && IdentityOf(path, &target) && IdentityOf(avoid, &firmware) &&
      SameFile(target, firmware)) {
    *error = path + " is the firmware file to be written; name a new file for the recording";
    return nullptr;
  }
  if (Exists(path)) {
    *error = path + " already exists; the recording is written only to a new file";
    return nullptr;
  }
  // A name of our own beside it: the same folder, so that the last rename
  // stays on one file system. One left by a killed run is never reused.
  const std::string base = path + ".part-" + std::to_string(ProcessId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    std::string why;
    bool taken = false;
    std::FILE* stream = CreateNew(temporary, &why, &taken);
    if (stream != nullptr) {
      return std::unique_ptr<RecordingFile>(new RecordingFile(path, temporary, stream));
    }
    if (!taken) {
      *error = path + ": " + why;
      return nullptr;
    }
  }
  *error = path + ": no new file can be created beside it";
  return nullptr;
}

RecordingFile::~RecordingFile() {
  std::string ignored;
  Commit(&ignored);
}

bool RecordingFile::Commit(std::string* error) {
  if (!committed_) {
    committed_ = true;
    const bool written = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    const int flush_errno = errno;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!written || !closed) {
      ok_ = false;
      error_ = std::strerror(written ? errno : flush_errno);
    }
    // What could be written is kept under the asked name all the same: a
    // cut recording still shows how far the update went.
    const std::string why = NameWithoutReplacing(temporary_, path_);
    if (!why.empty()) {
      ok_ = false;
      error_ = (error_.empty() ? "" : error_ + "; ") + "it stays at " + temporary_ + " (" +
               path_ + ": " + why + ")";
    }
  }
  if (!ok_) *error = error_;
  return ok_;
}

std::unique_ptr<RecordingHidPlatform> RecordingHidPlatform::ToFile(HidPlatform& inner,
                                                                   const std::string& path,
                                                                   const RecordingHeader& header,
                                                                   std::string* error,
                                                                   const std::string& avoid) {
  std::unique_ptr<RecordingFile> file = RecordingFile::Create(path, avoid, error);
  if (!file) return nullptr;
  auto recorder = std::make_unique<RecordingHidPlatform>(inner, file->Stream(), header);
  recorder->file_ = std::move(file);
  return recorder;
}
