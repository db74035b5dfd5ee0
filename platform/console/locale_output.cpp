#include "platform/console/locale_output.h"

#include <iconv.h>
#include <langinfo.h>
#include <sys/types.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "diag/trace.h"

namespace {

iconv_t AsIconv(void* cd) { return static_cast<iconv_t>(cd); }
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// Converts `text` from `*at` as far as iconv goes in one call, appending to
// `out` and moving `*at` past what it took. Returns 0 when the rest was
// converted, else the errno that stopped it (E2BIG: only the buffer is full).
int ConvertFrom(void* cd, std::string& text, size_t* at, std::string* out) {
  char* in = text.data() + *at;
  size_t in_left = text.size() - *at;
  char buffer[512];
  char* next = buffer;
  size_t room = sizeof buffer;
  const size_t result = iconv(AsIconv(cd), &in, &in_left, &next, &room);
  const int error = result == static_cast<size_t>(-1) ? errno : 0;
  out->append(buffer, static_cast<size_t>(next - buffer));
  *at = text.size() - in_left;
  return error;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The character set part of a locale name: "zh_CN.GB18030@euro" gives
// "GB18030".
std::string CodesetOfName(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return {};
  const size_t at = name.find('@', dot);
  return name.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
}

std::string Hex(unsigned value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = kDigits[value & 15];
  return out;
}

std::string EscapedByte(char byte) { return "\\x" + Hex(static_cast<unsigned char>(byte), 2); }

// The UTF-8 character at the start of `text` and its length; false when
// `text` does not start with a whole, well-formed one.
bool FirstCharacter(std::string_view text, char32_t* code, size_t* length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  std::u16string decoded;
  if (len > text.size() || !Utf8ToUtf16Strict(std::string(text.substr(0, len)), &decoded) ||
      decoded.empty()) {
    return false;
  }
  *code = decoded.size() == 2
              ? 0x10000 + ((char32_t{decoded[0]} - 0xD800) << 10) + (char32_t{decoded[1]} - 0xDC00)
              : char32_t{decoded[0]};
  *length = len;
  return true;
}

}  // namespace

std::string EnvironmentCodeset() {
  // The environment's locale taken for a moment, the program's own put back:
  // called at start, before any thread. (newlocale would leave the global
  // locale alone, but leaks its search path when LOCPATH is set.)
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = current != nullptr ? current : "C";
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    std::string codeset = nl_langinfo(CODESET);
    std::setlocale(LC_CTYPE, saved.c_str());
    return codeset;
  }
  // Not installed here: its name still says what the terminal expects.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return CodesetOfName(value);
  }
  return {};
}

bool PassesUtf8Unchanged(std::string_view codeset) {
  const std::string name = Upper(codeset);
  return name.empty() || name == "UTF-8" || name == "UTF8" || name == "ANSI_X3.4-1968" ||
         name == "ASCII" || name == "US-ASCII";
}

Utf8Converter::Utf8Converter(const std::string& codeset)
    : cd_(iconv_open(codeset.c_str(), "UTF-8")) {}

Utf8Converter::~Utf8Converter() {
  if (Valid()) iconv_close(AsIconv(cd_));
}

bool Utf8Converter::Valid() const { return AsIconv(cd_) != kNoIconv; }

std::string Utf8Converter::Convert(std::string_view piece) {
  std::string out;
  if (!Valid()) return out;
  pending_.append(piece);
  size_t at = 0;
  while (at < pending_.size()) {
    const int error = ConvertFrom(cd_, pending_, &at, &out);
    if (error == 0) break;
    if (error == E2BIG) continue;
    // A character that goes on in the next piece.
    if (error == EINVAL) break;
    // EILSEQ: a character the set lacks, or bytes that are no UTF-8.
    char32_t code = 0;
    size_t length = 0;
    if (FirstCharacter(std::string_view(pending_).substr(at), &code, &length)) {
      out += code > 0xFFFF ? "\\U" + Hex(code, 8) : "\\u" + Hex(code, 4);
      at += length;
    } else {
      out += EscapedByte(pending_[at]);
      ++at;
    }
  }
  pending_.erase(0, at);
  return out;
}

std::string Utf8Converter::Finish() {
  std::string out;
  if (!Valid()) return out;
  for (char byte : pending_) out += EscapedByte(byte);
  pending_.clear();
  char buffer[64];
  char* next = buffer;
  size_t room = sizeof buffer;
  iconv(AsIconv(cd_), nullptr, nullptr, &next, &room);
  out.append(buffer, static_cast<size_t>(next - buffer));
  return out;
}

LocaleReader::LocaleReader(const std::string& codeset)
    : cd_(iconv_open("UTF-8", codeset.c_str())) {}

LocaleReader::~LocaleReader() {
  if (Valid()) iconv_close(AsIconv(cd_));
}

bool LocaleReader::Valid() const { return AsIconv(cd_) != kNoIconv; }

std::string LocaleReader::ToUtf8(std::string_view bytes,
                                 const std::function<std::string(unsigned char)>& invalid) {
  std::string out;
  if (!Valid()) return out;
  const std::lock_guard<std::mutex> lock(mutex_);
  // Each text read from the set's initial shift state.
  iconv(AsIconv(cd_), nullptr, nullptr, nullptr, nullptr);
  std::string text(bytes);
  size_t at = 0;
  while (at < text.size()) {
    const int error = ConvertFrom(cd_, text, &at, &out);
    if (error == 0) break;
    if (error == E2BIG) continue;
    // EILSEQ, or EINVAL at the end: the byte is no character's start here.
    out += invalid(static_cast<unsigned char>(text[at]));
    ++at;
  }
  return out;
}

LocaleOutput::LocaleOutput(std::FILE* target, const std::string& codeset)
    : target_(target), stream_(target) {
  if (PassesUtf8Unchanged(codeset)) return;
  auto converter = std::make_unique<Utf8Converter>(codeset);
  if (!converter->Valid()) return;
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
    auto* self = static_cast<LocaleOutput*>(cookie);
    // 0 tells stdio the write failed.
    if (!self->Put(self->converter_->Convert(std::string_view(data, size)))) return 0;
    return static_cast<ssize_t>(size);
  };
  functions.close = [](void* cookie) -> int {
    auto* self = static_cast<LocaleOutput*>(cookie);
    return self->Put(self->converter_->Finish()) ? 0 : EOF;
  };
  std::FILE* stream = fopencookie(this, "w", functions);
  if (stream == nullptr) return;
  // Unbuffered: each write reaches `target` in order with what is written
  // there directly (the trace, another thread's line).
  std::setvbuf(stream, nullptr, _IONBF, 0);
  converter_ = std::move(converter);
  stream_ = stream;
}

LocaleOutput::~LocaleOutput() {
  if (stream_ != target_) std::fclose(stream_);
}

bool LocaleOutput::Put(const std::string& bytes) {
  const bool written = bytes.empty() ||
                       std::fwrite(bytes.data(), 1, bytes.size(), target_) == bytes.size();
  return std::fflush(target_) == 0 && written;
}
