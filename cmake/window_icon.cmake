# The compiled-in pictures, decoded at build time into 8-bit RGBA rows (top
# first): the 32 x 32 application icon of every window, and the 64 x 64 logo
# the status-bar icon is composed from.
find_program(QLM_CONVERT convert REQUIRED)

function(qlm_embed_rgba png name out_cpp)
  get_filename_component(stem ${png} NAME_WE)
  set(rgba ${CMAKE_BINARY_DIR}/generated/${stem}.rgba)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${QLM_CONVERT} ${png} -depth 8 rgba:${rgba}
    COMMAND ${CMAKE_COMMAND} -DIN=${rgba} -DOUT=${out_cpp} -DNAME=${name} -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    DEPENDS ${png} ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Decoding ${stem}.png")
endfunction()

qlm_embed_rgba(${CMAKE_SOURCE_DIR}/icons/32x32.png kDefaultWindowIcon ${CMAKE_BINARY_DIR}/generated/window_icon.cpp)
qlm_embed_rgba(${CMAKE_SOURCE_DIR}/icons/tray.png kTrayPicture ${CMAKE_BINARY_DIR}/generated/tray_picture.cpp)
add_library(qlm_window_icon STATIC ${CMAKE_BINARY_DIR}/generated/window_icon.cpp
                                   ${CMAKE_BINARY_DIR}/generated/tray_picture.cpp)
