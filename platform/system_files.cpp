/*
 * Reads and closes the stdio file a StdioFile owns, and sorts errno values into open errors.
 */
#include "platform/system_files.h"

#include <cerrno>

StdioFile::~StdioFile() { std::fclose(file_); }

int64_t StdioFile::Read(void* buffer, uint32_t count) {
  const size_t n = std::fread(buffer, 1, count, file_);
  if (std::ferror(file_)) {
    // The flag is sticky: left set, it would fail later reads too.
    std::clearerr(file_);
    return -1;
  }
  return static_cast<int64_t>(n);
}

FileOpenError FileOpenErrorFromErrno(int error) {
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
