// The system's file calls on POSIX systems: Linux, and the browser's C
// library under the web page.
#include "platform/system_files.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "diag/trace.h"
#include "res/messages.h"

namespace {

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return Tr("a directory");
  if (S_ISFIFO(mode)) return Tr("a FIFO");
  if (S_ISSOCK(mode)) return Tr("a socket");
  if (S_ISBLK(mode)) return Tr("a block device");
  if (S_ISCHR(mode)) return Tr("a character device");
  return Tr("not a regular file");
}

}  // namespace

std::u16string SystemCurrentDirectory() {
  // The C library's call, not std::filesystem: that would bring its path
  // conversions and locales into every program.
  char* dir = ::getcwd(nullptr, 0);
  if (dir == nullptr) return {};
  const std::string name(dir);
  std::free(dir);
  // A directory whose name does not convert is no starting point.
  std::u16string converted;
  if (!Utf8ToUtf16Strict(name, &converted)) return {};
  return converted;
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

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
    result.error = FileOpenErrorFromErrno(errno);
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
    result.error = FileOpenErrorFromErrno(errno);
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
  result.file = std::make_unique<StdioFile>(file);
  result.error = FileOpenError::None;
  return result;
}
