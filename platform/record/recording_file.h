// The file a recording is written to. It is created new, beside the path
// asked for and under a name of its own ("PATH.part-PID"), never opened
// through a link or over something already there, and given the asked name
// only when the recording ends. A program killed before that leaves it
// under its own name, cut at its last whole line.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

class RecordingFile {
 public:
  // Refuses, before anything is created, a path where something already is
  // (a file, a link, a folder), and above all the file `avoid` (the
  // firmware file being written; "" for none) under any of its names.
  // Null with `error`, in words that name the path, when it refuses or the
  // file cannot be created (a folder that does not exist, no permission).
  // `path` is UTF-8.
  static std::unique_ptr<RecordingFile> Create(const std::string& path, const std::string& avoid,
                                               std::string* error);
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // Where the lines go until Commit.
  std::FILE* Stream() const { return stream_; }
  const std::string& Path() const { return path_; }
  const std::string& TemporaryPath() const { return temporary_; }

  // Closes the stream and gives the file the asked name (still never over
  // something that appeared there meanwhile). False with `error` when a
  // write or the close failed, or the name could not be given (the file
  // then keeps its own name, which `error` says). Once; later calls return
  // the first answer.
  bool Commit(std::string* error);

 private:
  RecordingFile(std::string path, std::string temporary, std::FILE* stream)
      : path_(std::move(path)), temporary_(std::move(temporary)), stream_(stream) {}

  const std::string path_;
  const std::string temporary_;
  std::FILE* stream_;
  bool committed_ = false;
  bool ok_ = true;
  std::string error_;
};
