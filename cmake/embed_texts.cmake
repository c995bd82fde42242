# qlm_embed_texts(<target> <source dir> <file>:<symbol>:<header> ...)
# Compiles text files of <source dir> into <target>: each becomes <header>
# holding the byte array <symbol> (see embed_text.cmake).
function(qlm_embed_texts target source_dir)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated-${target})
  foreach(entry ${ARGN})
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 file)
    list(GET parts 1 symbol)
    list(GET parts 2 header)
    add_custom_command(
      OUTPUT ${generated}/${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
      COMMAND ${CMAKE_COMMAND} -DIN=${source_dir}/${file} -DOUT=${generated}/${header} -DNAME=${symbol}
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
      DEPENDS ${source_dir}/${file} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
      COMMENT "Embedding ${file}")
    target_sources(${target} PRIVATE ${generated}/${header})
  endforeach()
  target_include_directories(${target} PRIVATE ${generated})
endfunction()
