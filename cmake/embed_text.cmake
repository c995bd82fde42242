# Writes a header holding the text of IN as a byte array named NAME.
# Usage: cmake -DIN=file -DOUT=header -DNAME=symbol -P embed_text.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Bytes above 0x7f (UTF-8 text) as character literals, which a char holds
# without narrowing.
string(REGEX REPLACE "0x([89a-f][0-9a-f])," "'\\\\x\\1'," bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#pragma once\n"
  "inline constexpr char ${NAME}[] = {${bytes}0x00};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
