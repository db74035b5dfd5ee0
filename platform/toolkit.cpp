#include "platform/toolkit.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <climits>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <direct.h>
#else
#include <unistd.h>
#endif

#include "diag/trace.h"
#include "res/messages.h"
#include "res/resources.h"

std::u16string Toolkit::LoadString(uint32_t id) {
  const std::u16string* text = FindStringResource(id);
  return text != nullptr ? *text : std::u16string();
}

const IconImage* Toolkit::LoadIcon(uint32_t id) { return FindIconResource(id); }

namespace {

class StdThread : public ThreadHandle {
 public:
  explicit StdThread(std::function<void()> entry) : thread_(std::move(entry)) {}
  ~StdThread() override { Join(); }
  void Join() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class StdTimer : public OneShotTimer {
 public:
  ~StdTimer() override { Cancel(); }
  void Start(uint32_t delay_ms, std::function<void()> call) override {
    Cancel();
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    try {
      thread_ = std::thread([this, deadline, call = std::move(call)] {
        std::unique_lock<std::mutex> held(mutex_);
        // Run under the lock: once Cancel has it, the call is over or will
        // never run.
        if (!cv_.wait_until(held, deadline, [this] { return cancelled_; })) call();
      });
    } catch (const std::system_error&) {
      // No thread: the wait never ends, as without a timer.
    }
  }
  void Cancel() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

class StdFile : public ReadableFile {
 public:
  explicit StdFile(std::FILE* file) : file_(file) {}
  ~StdFile() override { std::fclose(file_); }
  bool Seek(uint64_t offset) override {
    // Offsets past what the standard seek takes fail like any other seek.
    if (offset > static_cast<uint64_t>(std::numeric_limits<FileOffset>::max())) return false;
    return Seek64(file_, static_cast<FileOffset>(offset)) == 0;
  }
  int64_t Read(void* buffer, uint32_t count) override {
    const size_t n = std::fread(buffer, 1, count, file_);
    if (std::ferror(file_)) {
      std::clearerr(file_);
      return -1;
    }
    return static_cast<int64_t>(n);
  }

 private:
#if defined(_WIN32)
  using FileOffset = long long;
  static int Seek64(std::FILE* f, FileOffset at) { return _fseeki64(f, at, SEEK_SET); }
#else
  using FileOffset = off_t;
  static int Seek64(std::FILE* f, FileOffset at) { return fseeko(f, at, SEEK_SET); }
#endif
  std::FILE* file_;
};

const char* FileKind(unsigned mode) {
  if (S_ISDIR(mode)) return Tr("a directory");
#if !defined(_WIN32)
  if (S_ISFIFO(mode)) return Tr("a FIFO");
  if (S_ISSOCK(mode)) return Tr("a socket");
  if (S_ISBLK(mode)) return Tr("a block device");
#endif
  if (S_ISCHR(mode)) return Tr("a character device");
  return Tr("not a regular file");
}

FileOpenError ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return FileOpenError::NotFound;
    case EACCES:
    case EPERM: return FileOpenError::AccessDenied;
    case ENAMETOOLONG:
    case EILSEQ: return FileOpenError::BadName;
    default: return FileOpenError::Other;
  }
}

}  // namespace

std::unique_ptr<ThreadHandle> Toolkit::CreateThread(std::function<void()> entry) {
  try {
    return std::make_unique<StdThread>(std::move(entry));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

std::unique_ptr<OneShotTimer> Toolkit::CreateTimer() { return std::make_unique<StdTimer>(); }

std::u16string Toolkit::CurrentDirectory() {
  // The C library's call, not std::filesystem: that would bring its path
  // conversions and locales into every program.
#if defined(_WIN32)
  wchar_t* dir = _wgetcwd(nullptr, 0);
  if (dir == nullptr) return {};
  std::u16string converted(reinterpret_cast<const char16_t*>(dir));
  std::free(dir);
  // Windows names are UTF-16 already; a lone surrogate is no starting point.
  std::string checked;
  if (!Utf16ToUtf8Strict(converted, &checked)) return {};
  return converted;
#else
  char* dir = ::getcwd(nullptr, 0);
  if (dir == nullptr) return {};
  const std::string name(dir);
  std::free(dir);
  // A directory whose name does not convert is no starting point.
  std::u16string converted;
  if (!Utf8ToUtf16Strict(name, &converted)) return {};
  return converted;
#endif
}

#if defined(_WIN32)

FileOpenResult OpenRegularFile(const std::u16string& path) {
  FileOpenResult result;
  if (path.find(u'\0') != std::u16string::npos) {
    result.error = FileOpenError::BadName;
    return result;
  }
  // Windows names are UTF-16 already; a lone surrogate is still refused.
  std::string checked;
  if (!Utf16ToUtf8Strict(path, &checked)) {
    result.error = FileOpenError::BadName;
    return result;
  }
  std::FILE* file = _wfopen(reinterpret_cast<const wchar_t*>(path.c_str()), L"rb");
  if (file == nullptr) {
    result.error = ErrorFromErrno(errno);
    return result;
  }
  struct _stat64 st;
  if (_fstat64(_fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    result.kind = FileKind(st.st_mode);
    std::fclose(file);
    result.error = FileOpenError::NotRegular;
    return result;
  }
  result.size = static_cast<uint64_t>(st.st_size);
  result.file = std::make_unique<StdFile>(file);
  result.error = FileOpenError::None;
  return result;
}

FileOpenResult OpenRegularFileNamed(const std::string& name) {
  std::u16string path;
  if (!Utf8ToUtf16Strict(name, &path)) {
    FileOpenResult result;
    result.error = FileOpenError::BadName;
    return result;
  }
  return OpenRegularFile(path);
}

#else

FileOpenResult OpenRegularFile(const std::u16string& path) {
  std::string name;
  if (!Utf16ToUtf8Strict(path, &name)) {
    FileOpenResult result;
    result.error = FileOpenError::BadName;
    return result;
  }
  return OpenRegularFileNamed(name);
}

FileOpenResult OpenRegularFileNamed(const std::string& name) {
  FileOpenResult result;
  if (name.find('\0') != std::string::npos) {
    result.error = FileOpenError::BadName;
    return result;
  }
  if (name.empty()) {
    result.error = FileOpenError::NotFound;
    return result;
  }
  // Looked at first, so a device node is not even opened; checked again on
  // the open descriptor, since the name may name something else by then.
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    result.error = ErrorFromErrno(errno);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.error = FileOpenError::NotRegular;
    result.kind = FileKind(st.st_mode);
    return result;
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    result.error = ErrorFromErrno(errno);
    return result;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.kind = FileKind(st.st_mode);
    ::close(fd);
    result.error = FileOpenError::NotRegular;
    return result;
  }
  // Reads of a regular file do not wait for a writer; blocking mode again
  // so stdio sees ordinary reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    result.error = FileOpenError::Other;
    return result;
  }
  result.size = static_cast<uint64_t>(st.st_size);
  result.file = std::make_unique<StdFile>(file);
  result.error = FileOpenError::None;
  return result;
}

#endif

std::unique_ptr<ReadableFile> Toolkit::OpenForReading(const std::u16string& path) {
  return OpenRegularFile(path).file;
}
