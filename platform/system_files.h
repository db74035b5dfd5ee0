// What the system's file calls give the seams: one source per system
// (platform/posix/posix_files.cpp, platform/win32/win32_files.cpp), each
// defining these and OpenRegularFile, OpenRegularFileNamed of
// readable_file.h; the rest, written once, in system_files.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/readable_file.h"

// The process's current directory, or empty when it cannot be had or its
// name does not convert.
std::u16string SystemCurrentDirectory();

// Positions `file` at `offset` from its start with the system's 64-bit seek;
// false on failure, an offset past what the seek takes included.
bool SeekFile(std::FILE* file, uint64_t offset);

// The reason for a failed open, from errno.
FileOpenError FileOpenErrorFromErrno(int error);

// A regular file opened by the system's calls, read through stdio.
class StdioFile : public ReadableFile {
 public:
  explicit StdioFile(std::FILE* file) : file_(file) {}
  ~StdioFile() override;
  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;
  bool Seek(uint64_t offset) override { return SeekFile(file_, offset); }
  int64_t Read(void* buffer, uint32_t count) override;

 private:
  std::FILE* file_;
};
