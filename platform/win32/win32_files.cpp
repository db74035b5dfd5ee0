// The system's file calls on Windows: the C library's wide-character ones,
// since Windows names are UTF-16 already.
#include "platform/system_files.h"

#include <cerrno>
#include <cstdlib>

#include <direct.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "diag/trace.h"
#include "res/messages.h"

namespace {

const char* FileKind(unsigned mode) {
  if (S_ISDIR(mode)) return Tr("a directory");
  if (S_ISCHR(mode)) return Tr("a character device");
  return Tr("not a regular file");
}

}  // namespace

std::u16string SystemCurrentDirectory() {
  // The C library's call, not std::filesystem: that would bring its path
  // conversions and locales into every program.
  wchar_t* dir = _wgetcwd(nullptr, 0);
  if (dir == nullptr) return {};
  std::u16string converted(reinterpret_cast<const char16_t*>(dir));
  std::free(dir);
  // A lone surrogate is no starting point.
  std::string checked;
  if (!Utf16ToUtf8Strict(converted, &checked)) return {};
  return converted;
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
}

FileOpenResult OpenRegularFile(const std::u16string& path) {
  FileOpenResult result;
  if (path.find(u'\0') != std::u16string::npos) {
    result.error = FileOpenError::BadName;
    return result;
  }
  // A lone surrogate is still refused.
  std::string checked;
  if (!Utf16ToUtf8Strict(path, &checked)) {
    result.error = FileOpenError::BadName;
    return result;
  }
  std::FILE* file = _wfopen(reinterpret_cast<const wchar_t*>(path.c_str()), L"rb");
  if (file == nullptr) {
    result.error = FileOpenErrorFromErrno(errno);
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
  result.file = std::make_unique<StdioFile>(file);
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
