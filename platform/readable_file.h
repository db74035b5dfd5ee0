// Files read by the update: a regular file opened without ever waiting,
// read in bounded pieces. Its own header, so that the update engine reads a
// firmware file without knowing the window toolkit that chose it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A file open for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Position from the beginning; false on failure.
  virtual bool Seek(uint64_t offset) = 0;
  // Reads up to `count` bytes; the count read (fewer only at the end of the
  // file), or -1 on a read error.
  virtual int64_t Read(void* buffer, uint32_t count) = 0;
};

// Why a file could not be opened for reading.
enum class FileOpenError {
  None,
  BadName,       // the name cannot be converted to the platform's (malformed)
  NotFound,
  AccessDenied,
  NotRegular,    // a directory, a FIFO, a device or a socket: never read
  Other,
};

struct FileOpenResult {
  std::unique_ptr<ReadableFile> file;  // null unless error is None
  uint64_t size = 0;                   // the file's size when it was opened
  FileOpenError error = FileOpenError::Other;
  const char* kind = "";               // for NotRegular: "a directory", "a FIFO"...
};

// Opens a regular file for reading without ever waiting: a name that comes
// to name a FIFO or a device between a check and the open is refused, not
// waited on. Every read of a firmware file goes through here.
FileOpenResult OpenRegularFile(const std::u16string& path);
// The same for a name as the command line gives it: on POSIX systems the
// bytes the system names the file by, whatever their character set (Linux
// names are bytes); on Windows UTF-8.
FileOpenResult OpenRegularFileNamed(const std::string& name);

// Where an update opens the file the user chose: the toolkit (which may
// stand in for the file system in tests), or the file system itself.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // Null when the file cannot be opened.
  virtual std::unique_ptr<ReadableFile> OpenForReading(const std::u16string& path) = 0;
};
