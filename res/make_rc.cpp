// make_rc: writes the Windows resource script of the updater from the
// resources in this folder, so the compiled .rc and every other toolkit read
// the same data. Runs on the build machine.
//
//   make_rc OUTDIR    writes OUTDIR/update.rc, update.ico, update.manifest
//
// The script is plain ASCII: every other character is written as an escape,
// so no code page stands between the data and the compiled resources.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "res/resources.h"

namespace {

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// A wide string literal. A hexadecimal escape takes every hex digit that
// follows it, so a digit right after an escape is escaped as well.
std::string Wide(const std::u16string& text) {
  std::string out = "L\"";
  bool after_escape = false;
  for (char16_t c : text) {
    const bool plain = c >= 0x20 && c < 0x7F && !(after_escape && IsHexDigit(c));
    if (c == u'"') {
      out += "\"\"";
    } else if (c == u'\\') {
      out += "\\\\";
    } else if (c == u'\r') {
      out += "\\r";
    } else if (c == u'\n') {
      out += "\\n";
    } else if (plain) {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%04x", static_cast<unsigned>(c));
      out += escape;
      after_escape = true;
      continue;
    }
    after_escape = false;
  }
  return out + "\"";
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += static_cast<char>(c);
  return out;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string Language(uint16_t language) {
  return "LANGUAGE " + Hex(language & 0x3FFu) + ", " + Hex(language >> 10u) + "\n";
}

std::string VersionQuad(const uint16_t (&v)[4]) {
  return std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) +
         ", " + std::to_string(v[3]);
}

std::string DialogScript(const DialogTemplate& d) {
  std::string rc = Language(d.language);
  rc += std::to_string(d.id) + " DIALOGEX " + std::to_string(d.x) + ", " + std::to_string(d.y) +
        ", " + std::to_string(d.cx) + ", " + std::to_string(d.cy) + "\n";
  rc += "STYLE " + Hex(d.style) + "\n";
  rc += "EXSTYLE " + Hex(d.ex_style) + "\n";
  rc += "CAPTION " + Wide(d.caption) + "\n";
  rc += "FONT " + std::to_string(d.font.point_size) + ", " + Wide(d.font.face) + ", " +
        std::to_string(d.font.weight) + ", " + (d.font.italic ? "1" : "0") + ", " +
        std::to_string(d.font.charset) + "\n";
  rc += "BEGIN\n";
  for (const auto& c : d.controls) {
    rc += "  CONTROL " + Wide(c.text) + ", " + std::to_string(c.id) + ", \"" +
          Narrow(c.window_class) + "\", " + Hex(c.style) + ", " + std::to_string(c.x) + ", " +
          std::to_string(c.y) + ", " + std::to_string(c.cx) + ", " + std::to_string(c.cy) +
          ", " + Hex(c.ex_style) + "\n";
  }
  return rc + "END\n\n";
}

std::string StringTableScript() {
  std::string rc = Language(kStringTableLanguage) + "STRINGTABLE\nBEGIN\n";
  for (const auto& [id, text] : StringTable()) rc += "  " + std::to_string(id) + ", " + Wide(text) + "\n";
  return rc + "END\n\n";
}

std::string VersionScript(const VersionInfo& v) {
  char block[16];
  std::snprintf(block, sizeof block, "%04x%04x", v.translation_language, v.translation_code_page);
  std::string rc = Language(v.language);
  rc += "1 VERSIONINFO\n";
  rc += "FILEVERSION " + VersionQuad(v.file_version) + "\n";
  rc += "PRODUCTVERSION " + VersionQuad(v.product_version) + "\n";
  rc += "FILEFLAGSMASK 0x3f\nFILEFLAGS 0x0\n";
  rc += "FILEOS " + Hex(v.file_os) + "\n";
  rc += "FILETYPE " + Hex(v.file_type) + "\n";
  rc += "FILESUBTYPE 0x0\nBEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n";
  rc += std::string("    BLOCK \"") + block + "\"\n    BEGIN\n";
  for (const auto& [key, value] : v.strings) {
    rc += "      VALUE \"" + Narrow(key) + "\", " + Wide(value) + "\n";
  }
  rc += "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n";
  rc += "    VALUE \"Translation\", " + Hex(v.translation_language) + ", " +
        std::to_string(v.translation_code_page) + "\n";
  return rc + "  END\nEND\n\n";
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFFu);
  Put16(out, v >> 16);
}

// An .ico file holding the one image: a bitmap header of double height, the
// colour rows bottom-up as B, G, R, A, then an all-zero mask (the alpha
// channel decides transparency).
std::vector<uint8_t> IconFile(const IconImage& icon) {
  const auto w = static_cast<uint32_t>(icon.width);
  const auto h = static_cast<uint32_t>(icon.height);
  const uint32_t mask_row = ((w + 31) / 32) * 4;
  const uint32_t image_bytes = 40 + w * h * 4 + mask_row * h;
  std::vector<uint8_t> out;
  Put16(out, 0);  // reserved
  Put16(out, 1);  // icon
  Put16(out, 1);  // one image
  out.push_back(static_cast<uint8_t>(w));
  out.push_back(static_cast<uint8_t>(h));
  out.push_back(0);  // no palette
  out.push_back(0);
  Put16(out, 1);  // planes
  Put16(out, static_cast<uint32_t>(icon.bits_per_pixel));
  Put32(out, image_bytes);
  Put32(out, 6 + 16);  // offset of the image
  Put32(out, 40);
  Put32(out, w);
  Put32(out, h * 2);
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(icon.bits_per_pixel));
  Put32(out, 0);  // uncompressed
  Put32(out, w * h * 4 + mask_row * h);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  for (int y = icon.height - 1; y >= 0; --y) {
    for (int x = 0; x < icon.width; ++x) Put32(out, icon.Pixel(x, y));
  }
  out.insert(out.end(), static_cast<size_t>(mask_row * h), 0);
  return out;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) std::cerr << "make_rc: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_rc OUTDIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  const IconImage& icon = UpdateIcon();
  std::string rc = "// Generated by res/make_rc from the resources in res/; do not edit.\n\n";
  rc += DialogScript(UpdateDialogTemplate());
  rc += Language(icon.language) + std::to_string(icon.id) + " ICON \"update.ico\"\n\n";
  rc += StringTableScript();
  rc += VersionScript(UpdateVersionInfo());
  rc += Language(kManifestLanguage) + "1 24 \"update.manifest\"\n";

  const std::vector<uint8_t> ico = IconFile(icon);
  const std::string_view manifest = UpdateManifest();
  const bool ok = WriteFile(dir + "/update.ico", ico.data(), ico.size()) &&
                  WriteFile(dir + "/update.manifest", manifest.data(), manifest.size()) &&
                  WriteFile(dir + "/update.rc", rc.data(), rc.size());
  return ok ? 0 : 1;
}
