# The 32 x 32 application icon, decoded at build time into 8-bit RGBA rows
# (top first) and compiled in as the default icon of every window.
find_program(QLM_CONVERT convert REQUIRED)
set(QLM_ICON_PNG ${CMAKE_SOURCE_DIR}/icons/32x32.png)
set(QLM_ICON_RGBA ${CMAKE_BINARY_DIR}/generated/icon32.rgba)
set(QLM_ICON_CPP ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
add_custom_command(
  OUTPUT ${QLM_ICON_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${QLM_CONVERT} ${QLM_ICON_PNG} -depth 8 rgba:${QLM_ICON_RGBA}
  COMMAND ${CMAKE_COMMAND} -DIN=${QLM_ICON_RGBA} -DOUT=${QLM_ICON_CPP} -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  DEPENDS ${QLM_ICON_PNG} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  COMMENT "Decoding the window icon")
add_library(qlm_window_icon STATIC ${QLM_ICON_CPP})
