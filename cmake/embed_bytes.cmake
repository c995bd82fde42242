# Writes a C++ source defining the bytes of IN as qlm::<NAME> with its size as
# qlm::<NAME>Size (NAME defaults to kDefaultWindowIcon).
if(NOT NAME)
  set(NAME kDefaultWindowIcon)
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <cstddef>\n"
  "namespace qlm {\nextern const unsigned char ${NAME}[${size}] = {${bytes}};\n"
  "extern const std::size_t ${NAME}Size = ${size};\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
