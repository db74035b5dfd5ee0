#include "platform/toolkit.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "diag/trace.h"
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

class StdFile : public ReadableFile {
 public:
  explicit StdFile(std::FILE* file) : file_(file) {}
  ~StdFile() override { std::fclose(file_); }
  bool Seek(uint64_t offset) override {
    // Offsets past what the standard seek takes fail like any other seek.
    if (offset > static_cast<uint64_t>(LONG_MAX)) return false;
    return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0;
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
  std::FILE* file_;
};

}  // namespace

std::unique_ptr<ThreadHandle> Toolkit::CreateThread(std::function<void()> entry) {
  try {
    return std::make_unique<StdThread>(std::move(entry));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

std::u16string Toolkit::CurrentDirectory() {
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::current_path(error);
  if (error) return {};
  return Utf8ToUtf16(dir.string());
}

std::unique_ptr<ReadableFile> Toolkit::OpenForReading(const std::u16string& path) {
  std::FILE* file = std::fopen(Utf16ToUtf8(path).c_str(), "rb");
  if (file == nullptr) return nullptr;
  return std::make_unique<StdFile>(file);
}
