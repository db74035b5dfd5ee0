// The fingerprint of a file named on the command line. Apart from the
// digest so that a program that never names a file (update.exe) links no
// file-system or stream code.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/record/sha256.h"

bool FileFingerprint(const std::filesystem::path& path, size_t head_size,
                     std::vector<uint8_t>* head, std::string* sha256) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  head->assign(bytes.begin(),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(head_size, bytes.size())));
  *sha256 = Sha256Hex(bytes.data(), bytes.size());
  return true;
}
