# Embeds the scripts put into the console page into qlm_console.
set(QLM_CONSOLE_SCRIPT_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated-console)
foreach(pair "console_watchdog.js:kConsoleWatchdogJs" "notification_open.js:kNotificationOpenJs")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 symbol)
  string(REPLACE ".js" "_js.h" header "qlm_${file}")
  add_custom_command(
    OUTPUT ${QLM_CONSOLE_SCRIPT_DIR}/${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QLM_CONSOLE_SCRIPT_DIR}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_LIST_DIR}/${file} -DOUT=${QLM_CONSOLE_SCRIPT_DIR}/${header}
            -DNAME=${symbol} -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${file} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${file}")
  target_sources(qlm_console PRIVATE ${QLM_CONSOLE_SCRIPT_DIR}/${header})
endforeach()
target_include_directories(qlm_console PRIVATE ${QLM_CONSOLE_SCRIPT_DIR})
