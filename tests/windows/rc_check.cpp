// rc_check: reads the resource script that the resource compiler decompiles
// from a built program (windres -i update.exe -O rc) and compares every
// resource in it with the data in res/: dialog 102, icon 152, the string
// table, the version block and the manifest, each under its language, and
// nothing else; and that the manifest asks for no elevation and declares the
// system's DPI awareness. Runs on the build machine.
//
//   rc_check DECOMPILED.rc     exit 0 when everything matches
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "res/resources.h"

namespace {

// Only the fields marked for the current kind carry meaning. A default-constructed token is End
// with an empty word, which is what Next returns when the text has run out.
struct Token {
  enum Kind { Word, Number, String, Punct, End } kind = End;
  std::string word;              // Word, Punct
  int64_t number = 0;            // Number
  bool long_suffix = false;      // Number written with L: 32 bits in data blocks
  bool wide = false;             // String written L"..."
  std::vector<uint32_t> units;   // String: bytes (narrow) or 16-bit units (wide)
};

// Splits the whole script into tokens in one forward pass. i_ is the only cursor: each helper
// starts on the first character of its item and leaves i_ just past the last one, never beyond
// s_.size(), because compare throws for a larger position.
class Lexer {
 public:
  explicit Lexer(std::string text) : s_(std::move(text)) {}

  // The End token closes the list, even for empty text. Parser relies on it: Peek indexes without
  // a bounds check and stops at this last element.
  std::vector<Token> All() {
    std::vector<Token> out;
    for (;;) {
      Token t = Next();
      out.push_back(t);
      if (t.kind == Token::End) return out;
    }
  }

 private:
  Token Next() {
    SkipSpace();
    Token t;
    if (i_ >= s_.size()) return t;
    const char c = s_[i_];
    // This test has to come before the one for letters, otherwise L"abc" would be read as the word
    // L followed by a narrow string.
    if (c == '"' || (c == 'L' && i_ + 1 < s_.size() && s_[i_ + 1] == '"')) return Str();
    // A minus sign belongs to a number only when a digit follows directly; otherwise it becomes
    // punctuation.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '-' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      return Num();
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      t.kind = Token::Word;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) {
        t.word += s_[i_++];
      }
      return t;
    }
    // Any other character becomes a token of its own. The parser gives a meaning only to the
    // comma, so the rest end up in an error message.
    t.kind = Token::Punct;
    t.word = std::string(1, c);
    ++i_;
    return t;
  }

  void SkipSpace() {
    // Loops because a comment can be followed by more space or another comment. It returns only
    // when neither is found; an unclosed block comment runs to the end of the text.
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (s_.compare(i_, 2, "/*") == 0) {
        const size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string::npos ? s_.size() : end + 2;
      } else if (s_.compare(i_, 2, "//") == 0) {
        const size_t end = s_.find('\n', i_);
        i_ = end == std::string::npos ? s_.size() : end + 1;
      } else {
        return;
      }
    }
  }

  // Expects i_ on a digit, or on a minus sign with a digit behind it. For example, 0x40L gives 64
  // with long_suffix set, and -1 gives -1. The 64-bit value keeps a style such as 0x80000000
  // positive.
  Token Num() {
    Token t;
    t.kind = Token::Number;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    int base = 10;
    if (s_.compare(i_, 2, "0x") == 0 || s_.compare(i_, 2, "0X") == 0) {
      base = 16;
      i_ += 2;
    }
    int64_t value = 0;
    while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
      const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_])));
      const int digit = d <= '9' ? d - '0' : d - 'a' + 10;
      // The loop accepts hex digits in either base, so a decimal number has to stop here: 12ab
      // gives 12 and leaves ab to be read as a word.
      if (digit >= base) break;
      value = value * base + digit;
      ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'L' || s_[i_] == 'l')) {
      t.long_suffix = true;
      ++i_;
    }
    t.number = negative ? -value : value;
    return t;
  }

  // "" stands for one quote; escapes: \r \n \t \\ \" \xHHHH.. \ooo.
  Token Str() {
    Token t;
    t.kind = Token::String;
    // The prefix changes only how Data sizes the units later; the characters inside are read the
    // same way for both forms.
    if (s_[i_] == 'L') {
      t.wide = true;
      ++i_;
    }
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') {
        // A doubled quote continues the string, so "a""b" yields the units a, quote, b. A single
        // quote ends it.
        if (i_ < s_.size() && s_[i_] == '"') {
          t.units.push_back('"');
          ++i_;
          continue;
        }
        break;
      }
      if (c != '\\' || i_ >= s_.size()) {
        // The cast to unsigned char keeps bytes from 0x80 up in the range 128 to 255; a negative
        // char would otherwise turn into a huge 32-bit unit.
        t.units.push_back(static_cast<unsigned char>(c));
        continue;
      }
      const char e = s_[i_++];
      if (e == 'r') {
        t.units.push_back('\r');
      } else if (e == 'n') {
        t.units.push_back('\n');
      } else if (e == 't') {
        t.units.push_back('\t');
      } else if (e == 'x') {
        uint32_t v = 0;
        // Takes every hex digit that follows, with no limit on their number, and makes one unit of
        // them: \x00e9 becomes 0xE9.
        while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
          v = v * 16 + static_cast<uint32_t>(std::stoi(std::string(1, s_[i_++]), nullptr, 16));
        }
        t.units.push_back(v);
      } else if (e >= '0' && e <= '7') {
        uint32_t v = static_cast<uint32_t>(e - '0');
        // The first octal digit is already in v, so at most two more are read. \0101 is therefore
        // the unit 8 followed by the character 1.
        for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k) {
          v = v * 8 + static_cast<uint32_t>(s_[i_++] - '0');
        }
        t.units.push_back(v);
      } else {
        t.units.push_back(static_cast<unsigned char>(e));
      }
    }
    return t;
  }

  std::string s_;
  size_t i_ = 0;
};

// One CONTROL line. A text given as a number is stored as # and its digits, and ex_style stays 0
// when the line leaves it out.
struct ParsedControl {
  std::u16string text;
  int64_t id = 0;
  std::string window_class;
  int64_t style = 0, x = 0, y = 0, cx = 0, cy = 0, ex_style = 0;
};

struct ParsedDialog {
  int64_t x = 0, y = 0, cx = 0, cy = 0, style = 0, ex_style = 0;
  std::u16string caption;
  // These defaults stand when FONT gives only a size and a face: weight 0, not italic, charset 1.
  int64_t font_size = 0, font_weight = 0, font_italic = 0, font_charset = 1;
  std::u16string font_face;
  std::vector<ParsedControl> controls;
};

struct ParsedVersion {
  std::vector<int64_t> file_version, product_version;
  int64_t file_os = 0, file_type = 0;
  // Name of the block inside StringFileInfo: the language and code page as eight hex digits.
  std::string block;
  std::vector<std::pair<std::u16string, std::u16string>> strings;
  std::vector<int64_t> translation;
};

// The type decides which member is filled: dialog for "dialog", version for "version", data for a
// numeric type. CheckDialog and CheckVersion dereference their optional without testing it, so
// main must choose the check by type.
struct Resource {
  std::string type;   // "dialog", "version", or the numeric type of a data block
  int64_t name = 0;
  uint16_t language = 0;
  std::optional<ParsedDialog> dialog;
  std::optional<ParsedVersion> version;
  std::vector<uint8_t> data;
};

// Strings are kept apart from the other resources because the script lists them by id, not as
// named resources. A repeated id keeps the last language and text.
struct Script {
  std::vector<Resource> resources;
  std::map<int64_t, std::pair<uint16_t, std::u16string>> strings;  // id: language, text
};

// Thrown by Parser::Fail and caught in main, which turns it into a message and exit code 1. A
// syntax problem ends the run, while a mismatch is only collected in failures.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Recursive descent over the token list with one token of lookahead. Each method starts at its
// first token and leaves p_ just after its last. No method steps over End, so a script that breaks
// off ends in Fail, not in a read past t_.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Script Parse() {
    Script script;
    while (Peek().kind != Token::End) {
      if (IsWord("LANGUAGE")) {
        ++p_;
        const int64_t primary = Number();
        Comma();
        const int64_t sub = Number();
        // The sublanguage sits above the ten bits of the primary language: LANGUAGE 9, 1 gives 9 |
        // 1024 = 0x0409. The value applies to every resource and string that follows, until the
        // next LANGUAGE statement.
        language_ = static_cast<uint16_t>(primary | (sub << 10));
      } else if (IsWord("STRINGTABLE")) {
        ++p_;
        Expect("BEGIN");
        while (!IsWord("END")) {
          const int64_t id = Number();
          OptionalComma();
          script.strings[id] = {language_, Text(Take(Token::String))};
        }
        ++p_;
      } else {
        Resource r;
        // Names have to be numbers here, and so do types other than DIALOGEX and VERSIONINFO. A
        // resource with a text name or another type keyword raises ParseError.
        r.name = Number();
        r.language = language_;
        if (IsWord("DIALOGEX")) {
          ++p_;
          r.type = "dialog";
          r.dialog = Dialog();
        } else if (IsWord("VERSIONINFO")) {
          ++p_;
          r.type = "version";
          r.version = Version();
        } else {
          r.type = std::to_string(Number());
          r.data = Data();
        }
        script.resources.push_back(std::move(r));
      }
    }
    return script;
  }

 private:
  const Token& Peek() const { return t_[p_]; }
  bool IsWord(const char* w) const { return Peek().kind == Token::Word && Peek().word == w; }
  bool IsPunct(const char* w) const { return Peek().kind == Token::Punct && Peek().word == w; }

  // Reports the index of the token in the list, not a position in the text. Being noreturn, it
  // lets callers go on as if their condition held.
  [[noreturn]] void Fail(const std::string& what) const {
    throw ParseError("decompiled script: " + what + " at token " + std::to_string(p_));
  }
  // The returned reference points into t_, which does not change after construction, so it stays
  // valid while p_ moves on.
  const Token& Take(Token::Kind kind) {
    if (Peek().kind != kind) Fail("unexpected token '" + Peek().word + "'");
    return t_[p_++];
  }
  void Expect(const char* w) {
    if (!IsWord(w)) Fail(std::string("expected ") + w);
    ++p_;
  }
  int64_t Number() { return Take(Token::Number).number; }
  void Comma() {
    if (!IsPunct(",")) Fail("expected ','");
    ++p_;
  }
  void OptionalComma() {
    if (IsPunct(",")) ++p_;
  }
  // Each unit becomes one UTF-16 unit of the same value, with no code page conversion for narrow
  // strings.
  static std::u16string Text(const Token& t) {
    std::u16string out;
    for (uint32_t u : t.units) out += static_cast<char16_t>(u);
    return out;
  }
  // A control's text can be a resource number instead of a string. The number 152 becomes "#152",
  // so both forms can be compared as text.
  std::u16string TextOrOrdinal() {
    if (Peek().kind == Token::String) return Text(Take(Token::String));
    std::u16string ordinal = u"#";
    for (char c : std::to_string(Number())) ordinal += static_cast<char16_t>(c);
    return ordinal;
  }

  ParsedDialog Dialog() {
    ParsedDialog d;
    d.x = Number();
    Comma();
    d.y = Number();
    Comma();
    d.cx = Number();
    Comma();
    d.cy = Number();
    // The options may come in any order and may be absent, leaving the defaults. Values must be
    // single numbers: an expression such as A | B stops at the bar with a ParseError.
    while (!IsWord("BEGIN")) {
      if (IsWord("STYLE")) {
        ++p_;
        d.style = Number();
      } else if (IsWord("EXSTYLE")) {
        ++p_;
        d.ex_style = Number();
      } else if (IsWord("CAPTION")) {
        ++p_;
        d.caption = Text(Take(Token::String));
      } else if (IsWord("FONT")) {
        ++p_;
        d.font_size = Number();
        Comma();
        d.font_face = Text(Take(Token::String));
        // Weight, italic and charset come together or not at all; after the first comma all three
        // are required.
        if (IsPunct(",")) {
          ++p_;
          d.font_weight = Number();
          Comma();
          d.font_italic = Number();
          Comma();
          d.font_charset = Number();
        }
      } else {
        Fail("unexpected dialog option '" + Peek().word + "'");
      }
    }
    ++p_;
    while (!IsWord("END")) {
      // Only the general CONTROL form is accepted; a shorthand such as PUSHBUTTON fails here.
      Expect("CONTROL");
      ParsedControl c;
      c.text = TextOrOrdinal();
      Comma();
      c.id = Number();
      Comma();
      for (uint32_t u : Take(Token::String).units) c.window_class += static_cast<char>(u);
      Comma();
      c.style = Number();
      Comma();
      c.x = Number();
      Comma();
      c.y = Number();
      Comma();
      c.cx = Number();
      Comma();
      c.cy = Number();
      // The extended style is the only field allowed after the height. Anything further is
      // rejected by the next Expect.
      if (IsPunct(",")) {
        ++p_;
        c.ex_style = Number();
      }
      d.controls.push_back(c);
    }
    ++p_;
    return d;
  }

  // Requires exactly three commas and four numbers, so a shorter version fails in Comma and the
  // result has four parts.
  std::vector<int64_t> Quad() {
    std::vector<int64_t> v{Number()};
    for (int i = 0; i < 3; ++i) {
      Comma();
      v.push_back(Number());
    }
    return v;
  }

  ParsedVersion Version() {
    ParsedVersion v;
    while (!IsWord("BEGIN")) {
      const std::string key = Take(Token::Word).word;
      if (key == "FILEVERSION") {
        v.file_version = Quad();
      } else if (key == "PRODUCTVERSION") {
        v.product_version = Quad();
      } else if (key == "FILEOS") {
        v.file_os = Number();
      } else if (key == "FILETYPE") {
        v.file_type = Number();
      } else {
        Number();  // flags, mask, subtype: not part of the data
      }
    }
    ++p_;
    while (!IsWord("END")) {
      Expect("BLOCK");
      const std::u16string block = Text(Take(Token::String));
      Expect("BEGIN");
      if (block == u"StringFileInfo") {
        while (!IsWord("END")) {
          Expect("BLOCK");
          // The name is appended, not assigned. A second string block would make it sixteen
          // characters long, and CheckVersion would report the difference.
          for (uint32_t u : Take(Token::String).units) v.block += static_cast<char>(u);
          Expect("BEGIN");
          while (!IsWord("END")) {
            Expect("VALUE");
            const std::u16string key = Text(Take(Token::String));
            Comma();
            v.strings.emplace_back(key, Text(Take(Token::String)));
          }
          ++p_;
        }
      } else {
        // Every block other than StringFileInfo is read as a single VALUE with a list of numbers.
        // Its key is checked to be a string and then dropped; the numbers go to translation in the
        // order written.
        Expect("VALUE");
        Take(Token::String);
        while (IsPunct(",")) {
          ++p_;
          v.translation.push_back(Number());
        }
      }
      Expect("END");
    }
    ++p_;
    return v;
  }

  // A data block: numbers with L are 32-bit words, others 16-bit words;
  // narrow strings are bytes, wide strings 16-bit units.
  std::vector<uint8_t> Data() {
    std::vector<uint8_t> out;
    // Writes the low byte first and drops what does not fit: 0x1234 in two bytes gives 34 12, and
    // -1 gives FF FF.
    auto put = [&](uint64_t v, int bytes) {
      for (int k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    Expect("BEGIN");
    while (!IsWord("END")) {
      const Token& t = Peek();
      if (t.kind == Token::Number) {
        put(static_cast<uint64_t>(t.number), t.long_suffix ? 4 : 2);
      } else if (t.kind == Token::String) {
        // A wide string takes two bytes for each unit and a narrow one takes one; no terminator is
        // added.
        for (uint32_t u : t.units) put(u, t.wide ? 2 : 1);
      } else if (!(t.kind == Token::Punct && t.word == ",")) {
        Fail("unexpected token in a data block");
      }
      ++p_;
    }
    ++p_;
    return out;
  }

  std::vector<Token> t_;
  size_t p_ = 0;
  uint16_t language_ = 0;
};

// --- comparison ----------------------------------------------------------------

std::vector<std::string> failures;

// Used for messages only; SameText compares the raw units. An escape needs six characters and a
// terminator, which fits the buffer of eight.
std::string Show(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%04x", static_cast<unsigned>(c));
      out += e;
    }
  }
  return out;
}

// The branches need if constexpr, since each compiles only for its own kinds of type. The last one
// takes any range of numbers, such as the translation list. Unary plus promotes small types, so a
// bool prints as 0 or 1.
template <typename T>
std::string Describe(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(+v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + v + "\"";
  } else {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ", ") + std::to_string(x);
    return "{" + out + "}";
  }
}

// Two type parameters let a parsed 64-bit number be compared with whatever type the table in res/
// uses. A mismatch is recorded and the run goes on, so one run lists all of them.
template <typename A, typename B>
void Same(const std::string& what, const A& built, const B& source) {
  if (!(built == source)) {
    failures.push_back(what + ": the program has " + Describe(built) + ", res/ has " +
                       Describe(source));
  }
}

// Text has its own function because Describe would print a UTF-16 string as a list of numbers.
void SameText(const std::string& what, const std::u16string& built, const std::u16string& source) {
  if (built != source) {
    failures.push_back(what + ": the program has \"" + Show(built) + "\", res/ has \"" +
                       Show(source) + "\"");
  }
}

// Used where case carries no meaning: window class names and the hex digits of the string block.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads a little-endian number of up to four bytes, starting from the highest: 28 00 00 00 gives
// 40. Bytes past the end count as 0, so data that is too short shows up as a mismatch instead of
// an invalid read.
uint32_t Le(const std::vector<uint8_t>& d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | (at + static_cast<size_t>(k) < d.size() ? d[at + static_cast<size_t>(k)] : 0u);
  return v;
}

void CheckDialog(const Resource& r) {
  const DialogTemplate& t = UpdateDialogTemplate();
  const ParsedDialog& d = *r.dialog;
  Same("dialog language", r.language, t.language);
  Same("dialog rectangle x", d.x, t.x);
  Same("dialog rectangle y", d.y, t.y);
  Same("dialog width", d.cx, t.cx);
  Same("dialog height", d.cy, t.cy);
  Same("dialog style", d.style, t.style);
  Same("dialog extended style", d.ex_style, t.ex_style);
  SameText("dialog caption", d.caption, t.caption);
  Same("dialog font size", d.font_size, t.font.point_size);
  SameText("dialog font face", d.font_face, t.font.face);
  Same("dialog font weight", d.font_weight, t.font.weight);
  // The script holds a number and the template a flag, so any nonzero value counts as italic.
  Same("dialog font italic", d.font_italic != 0, t.font.italic);
  Same("dialog font charset", d.font_charset, t.font.charset);
  Same("dialog control count", d.controls.size(), t.controls.size());
  // Controls are compared by position, so their order matters too. When the counts differ, only
  // the positions present in both lists are compared; the difference itself was reported above.
  for (size_t i = 0; i < d.controls.size() && i < t.controls.size(); ++i) {
    const ParsedControl& c = d.controls[i];
    const DialogControlTemplate& s = t.controls[i];
    const std::string at = "control " + std::to_string(i) + " ";
    Same(at + "ID", c.id, s.id);
    SameText(at + "text", c.text, s.text);
    std::string cls;
    for (char16_t ch : s.window_class) cls += static_cast<char>(ch);
    Same(at + "class", Lower(c.window_class), Lower(cls));
    Same(at + "style", c.style, s.style);
    Same(at + "extended style", c.ex_style, s.ex_style);
    Same(at + "x", c.x, s.x);
    Same(at + "y", c.y, s.y);
    Same(at + "width", c.cx, s.cx);
    Same(at + "height", c.cy, s.cy);
  }
}

void CheckVersion(const Resource& r) {
  const VersionInfo& v = UpdateVersionInfo();
  const ParsedVersion& p = *r.version;
  Same("version language", r.language, v.language);
  // A missing part is compared as -1, so a version line absent from the script is reported without
  // indexing an empty list.
  for (int i = 0; i < 4; ++i) {
    Same("file version part " + std::to_string(i),
         i < static_cast<int>(p.file_version.size()) ? p.file_version[static_cast<size_t>(i)] : -1,
         v.file_version[i]);
    Same("product version part " + std::to_string(i),
         i < static_cast<int>(p.product_version.size()) ? p.product_version[static_cast<size_t>(i)] : -1,
         v.product_version[i]);
  }
  Same("file OS", p.file_os, v.file_os);
  Same("file type", p.file_type, v.file_type);
  char block[16];
  // Builds the name the block should have: language 0x0409 and code page 1200 give "040904b0".
  std::snprintf(block, sizeof block, "%04x%04x", v.translation_language, v.translation_code_page);
  Same("string block", Lower(p.block), std::string(block));
  Same("version string count", p.strings.size(), v.strings.size());
  for (size_t i = 0; i < p.strings.size() && i < v.strings.size(); ++i) {
    SameText("version key " + std::to_string(i), p.strings[i].first, v.strings[i].first);
    SameText("version value " + Show(v.strings[i].first), p.strings[i].second, v.strings[i].second);
  }
  // The order matters: language first, then code page.
  Same("translation entry", p.translation,
       std::vector<int64_t>{v.translation_language, v.translation_code_page});
}

// Follows the icon from its group to its image. The group is a 6-byte header and one 14-byte
// entry; the entry names the type 3 resource with the pixels, so all resources are needed to find
// it.
void CheckIcon(const Resource& group, const std::vector<Resource>& all) {
  const IconImage& icon = UpdateIcon();
  const auto& g = group.data;
  Same("icon group language", group.language, icon.language);
  Same("icon group size", g.size(), size_t{6 + 14});
  // The wrong size has already been reported; without a complete entry the fields below would read
  // as zeros and only add noise.
  if (g.size() < 20) return;
  Same("icon group image count", Le(g, 4, 2), 1u);
  Same("icon group width", Le(g, 6, 1), static_cast<uint32_t>(icon.width));
  Same("icon group height", Le(g, 7, 1), static_cast<uint32_t>(icon.height));
  Same("icon group bits per pixel", Le(g, 12, 2), static_cast<uint32_t>(icon.bits_per_pixel));
  // The entry's last two bytes, at 6 + 12, hold the id of the image.
  const uint32_t image_id = Le(g, 18, 2);
  const Resource* image = nullptr;
  for (const auto& r : all) {
    if (r.type == "3" && r.name == image_id) image = &r;
  }
  if (image == nullptr) {
    failures.push_back("icon group 152 names image " + std::to_string(image_id) + ", which is missing");
    return;
  }
  const auto& d = image->data;
  Same("icon image language", image->language, icon.language);
  // The entry states the length of its image at offset 14, which must agree with the data found.
  Same("icon image bytes", d.size(), static_cast<size_t>(Le(g, 14, 4)));
  Same("icon image width", Le(d, 4, 4), static_cast<uint32_t>(icon.width));
  // The height in an icon's bitmap header counts the colour rows and the mask rows together, hence
  // twice the icon's height.
  Same("icon image double height", Le(d, 8, 4), static_cast<uint32_t>(icon.height * 2));
  Same("icon image bits per pixel", Le(d, 14, 2), static_cast<uint32_t>(icon.bits_per_pixel));
  // The first field of the bitmap header is its own length, and the pixels start right behind it.
  const size_t header = Le(d, 0, 4);
  // Differences are counted, so a wrong picture gives one message instead of one for each pixel.
  size_t wrong = 0;
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      // Rows are stored from the bottom up with four bytes a pixel. In a 32 by 32 icon with a
      // 40-byte header, the top left pixel is at 40 + (31 * 32 + 0) * 4 = 4008.
      const size_t at = header + (static_cast<size_t>(icon.height - 1 - y) * static_cast<size_t>(icon.width) + static_cast<size_t>(x)) * 4;
      if (Le(d, at, 4) != icon.Pixel(x, y)) ++wrong;
    }
  }
  Same("icon pixels that differ", wrong, size_t{0});
}

// What the program's manifest must say, whatever res/ says: it runs with its
// user's rights (no elevation prompt), aware of the system's DPI only (the
// dialog is laid out once, in dialog units, so no WM_DPICHANGED is handled),
// and with no dependency (classic controls).
void CheckManifestSettings(const std::string& m) {
  // A plain, case-sensitive text search, not an XML parse: another spacing or quote style in the
  // manifest would not be found.
  auto has = [&m](const char* text) { return m.find(text) != std::string::npos; };
  if (!has("<trustInfo") || !has("<requestedExecutionLevel level=\"asInvoker\"")) {
    failures.push_back("manifest: no requestedExecutionLevel asInvoker in a trustInfo");
  }
  // The opening text alone would also match a dpiAwareness element, so the closing tag with its
  // value is required as well.
  if (!has("<dpiAware") || !has(">true</dpiAware>")) {
    failures.push_back("manifest: not declared aware of the system's DPI (dpiAware true)");
  }
  if (has("dpiAwareness") || has("PerMonitor") || has("permonitor")) {
    failures.push_back("manifest: declares a per-monitor DPI awareness");
  }
  if (has("<dependency")) failures.push_back("manifest: declares a dependency");
}

}  // namespace

// Exit code 2 means a wrong call or an unreadable file, 1 a script that does not parse or does not
// match, and 0 a full match.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: rc_check DECOMPILED.rc\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // This catches a file that did not open. An empty file gets past it, parses to an empty script
  // and then fails the counts below.
  if (!in) {
    std::cerr << "rc_check: cannot read " << argv[1] << "\n";
    return 2;
  }
  Script script;
  try {
    script = Parser(Lexer(text.str()).All()).Parse();
  } catch (const ParseError& e) {
    std::cerr << "rc_check: " << e.what() << "\n";
    return 1;
  }

  // The checks in the loop run only for resources that exist. These counts, compared with 1
  // afterwards, reveal one that is missing or present twice.
  int dialogs = 0, groups = 0, versions = 0, manifests = 0;
  for (const Resource& r : script.resources) {
    if (r.type == "dialog") {
      ++dialogs;
      Same("dialog name", r.name, static_cast<int64_t>(IDD_UPDATE_DIALOG));
      CheckDialog(r);
    } else if (r.type == "version") {
      ++versions;
      Same("version resource name", r.name, int64_t{1});
      CheckVersion(r);
    } else if (r.type == "14") {
      ++groups;
      Same("icon group name", r.name, static_cast<int64_t>(IDI_UPDATE));
      CheckIcon(r, script.resources);
    } else if (r.type == "24") {
      ++manifests;
      Same("manifest name", r.name, int64_t{1});
      Same("manifest language", r.language, kManifestLanguage);
      const std::string_view m = UpdateManifest();
      // The manifest has to match byte for byte, including its line ends.
      Same("manifest text", std::string(r.data.begin(), r.data.end()), std::string(m));
      CheckManifestSettings(std::string(r.data.begin(), r.data.end()));
    } else if (r.type != "3") {
      failures.push_back("a resource of type " + r.type + " that res/ does not have");
    }
  }
  Same("dialog resources", dialogs, 1);
  Same("icon groups", groups, 1);
  Same("version resources", versions, 1);
  Same("manifests", manifests, 1);

  const auto& table = StringTable();
  // The loop below walks the table in res/ and so finds missing or changed strings; an additional
  // string in the program shows only in this count.
  Same("strings", script.strings.size(), table.size());
  for (const auto& [id, text_of] : table) {
    const auto it = script.strings.find(id);
    if (it == script.strings.end()) {
      failures.push_back("string " + std::to_string(id) + " is missing");
      continue;
    }
    Same("language of string " + std::to_string(id), it->second.first, kStringTableLanguage);
    SameText("string " + std::to_string(id), it->second.second, text_of);
  }

  for (const auto& f : failures) std::cerr << "rc_check: " << f << "\n";
  if (failures.empty()) std::cout << "rc_check: the program's resources match res/\n";
  return failures.empty() ? 0 : 1;
}
