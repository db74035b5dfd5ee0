// The command line's text in the character set of the user's locale. The
// program's texts are UTF-8 inside; a terminal set up for another character
// set (a zh_CN.GB18030 locale) would show them as mojibake, so what goes to
// the user is converted on its way out, with iconv. Linux only.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// The character set of the locale the environment names for characters
// (LC_ALL, LC_CTYPE, LANG), as nl_langinfo(CODESET) gives it. When that
// locale is not installed here, the character set its name carries
// ("GB18030" of "zh_CN.GB18030"); "" when there is none. Sets the C
// library's locale for a moment: call it before any thread starts.
std::string EnvironmentCodeset();

// Whether the program's UTF-8 goes out unchanged for `codeset`: UTF-8
// itself, and the C locale's ASCII ("ANSI_X3.4-1968"), where terminals
// read UTF-8 today and the program has always written it; also "".
bool PassesUtf8Unchanged(std::string_view codeset);

// Converts UTF-8 text to a character set piece by piece. A character split
// between two pieces is converted whole once its end comes. A character the
// set lacks is shown as \uXXXX (\UXXXXXXXX past 16 bits), a byte that
// starts no UTF-8 character as \xNN, as the program shows names it cannot
// print.
class Utf8Converter {
 public:
  // Valid() is false when iconv cannot convert to `codeset`.
  explicit Utf8Converter(const std::string& codeset);
  ~Utf8Converter();
  Utf8Converter(const Utf8Converter&) = delete;
  Utf8Converter& operator=(const Utf8Converter&) = delete;

  bool Valid() const;
  std::string Convert(std::string_view piece);
  // The end of the text: an unfinished character escaped byte by byte, and
  // the character set's shift state returned to its initial one.
  std::string Finish();

 private:
  void* cd_;  // iconv_t
  std::string pending_;
};

// Reads text in a character set as UTF-8, the other way round: a name the
// user gave in the locale's set becomes the program's UTF-8 text, which a
// LocaleOutput turns back into the user's bytes. One may be used from
// several threads.
class LocaleReader {
 public:
  // Valid() is false when iconv cannot convert from `codeset`.
  explicit LocaleReader(const std::string& codeset);
  ~LocaleReader();
  LocaleReader(const LocaleReader&) = delete;
  LocaleReader& operator=(const LocaleReader&) = delete;

  bool Valid() const;
  // `bytes` as UTF-8; each byte that starts no character of the set (also
  // one that starts a character left unfinished at the end) is replaced by
  // what `invalid` makes of it, and the reading goes on after it.
  std::string ToUtf8(std::string_view bytes,
                     const std::function<std::string(unsigned char)>& invalid);

 private:
  std::mutex mutex_;  // an iconv_t holds the state of one conversion
  void* cd_;          // iconv_t
};

// A stream whose UTF-8 text reaches `target` converted to `codeset`,
// written and flushed there on every write, so that it interleaves with
// what goes to `target` directly. Where nothing needs converting (see
// PassesUtf8Unchanged) or iconv does not know `codeset`, the stream is
// `target` itself.
class LocaleOutput {
 public:
  LocaleOutput(std::FILE* target, const std::string& codeset);
  // Flushes the stream and ends the text; `target` stays open.
  ~LocaleOutput();
  LocaleOutput(const LocaleOutput&) = delete;
  LocaleOutput& operator=(const LocaleOutput&) = delete;

  std::FILE* Stream() const { return stream_; }

 private:
  bool Put(const std::string& bytes);

  std::FILE* target_;
  std::FILE* stream_;
  std::unique_ptr<Utf8Converter> converter_;
};
