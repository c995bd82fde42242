# Window "main" of the real application on the stand-in cloud's links page,
# clicked by a real pointer (xdotool): new-window requests of links and of
# window.open, with a recording browser, under a virtual display and a
# private session bus.
if(TARGET qlm_platform_gtk AND TARGET qlm-core AND TARGET qlm-cloud)
  pkg_check_modules(QLM_TEST_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  add_executable(qlm_console_new_window_test ${CMAKE_CURRENT_LIST_DIR}/gtk/console_new_window_test.cpp)
  target_link_libraries(qlm_console_new_window_test PRIVATE qlm_app qlm_platform_gtk PkgConfig::QLM_TEST_WEBKIT
    CURL::libcurl Threads::Threads)
  target_compile_definitions(qlm_console_new_window_test PRIVATE QLM_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(qlm_console_new_window_test qlm-core qlm-cloud)
  add_test(NAME console_new_window
    COMMAND ${QLM_APP_XVFB}
            dbus-run-session -- $<TARGET_FILE:qlm_console_new_window_test>)
  set_tests_properties(console_new_window PROPERTIES TIMEOUT 900 LABELS gtk RESOURCE_LOCK display)
endif()
