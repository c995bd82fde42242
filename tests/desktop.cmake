# The status-bar item and the global shortcut of the GTK backend, under a
# virtual display and a private session bus, with the stand-in watcher.
if(TARGET qlm_platform_gtk AND TARGET qlm-sni-watcher)
  add_executable(qlm_desktop_services_test ${CMAKE_CURRENT_LIST_DIR}/gtk/desktop_services_test.cpp)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  target_link_libraries(qlm_desktop_services_test PRIVATE qlm_tray qlm_platform_gtk PkgConfig::GIO Threads::Threads)
  target_compile_definitions(qlm_desktop_services_test PRIVATE QLM_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(qlm_desktop_services_test qlm-sni-watcher)
  add_test(NAME desktop_services
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/support/xvfb.sh 1280x1024x24
            dbus-run-session -- $<TARGET_FILE:qlm_desktop_services_test>)
  set_tests_properties(desktop_services PROPERTIES TIMEOUT 600 LABELS gtk RESOURCE_LOCK display)
  add_test(NAME desktop_services_no_bus
    COMMAND ${CMAKE_COMMAND} -E env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/qlm-no-bus
            bash ${CMAKE_CURRENT_LIST_DIR}/support/xvfb.sh 1280x1024x24
            $<TARGET_FILE:qlm_desktop_services_test> --no-bus)
  set_tests_properties(desktop_services_no_bus PROPERTIES TIMEOUT 600 LABELS gtk RESOURCE_LOCK display)
endif()

# The real application on the desktop: status-bar item, later launches, quit,
# the global shortcut, and the poller's restart of a silent core. The script
# runs its own session bus.
if(TARGET quillmarsh-helper AND TARGET qlm-core AND TARGET qlm-sni-watcher)
  add_test(NAME desktop_e2e
    COMMAND ${QLM_APP_XVFB}
            bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/desktop_e2e.sh ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(desktop_e2e PROPERTIES TIMEOUT 900 LABELS e2e RESOURCE_LOCK display)
endif()
