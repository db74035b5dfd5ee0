# Writes the compiled message catalogue MO as the bytes of a C++ array
# (cmake -DMO=... -DOUT=... -P embed_catalog.cmake).
file(READ "${MO}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
file(WRITE "${OUT}" "// Made at build time from po/zh_CN.po.\n#include <cstddef>\n"
  "extern const unsigned char kChineseCatalog[] = {${bytes}};\n"
  "extern const std::size_t kChineseCatalogSize = ${size};\n")
