# Window "main" of the real application against the stand-in cloud's console
# pages, with a recording browser and python3-dbusmock's notification server,
# under a virtual display and a private session bus. That bus starts the mock
# when org.freedesktop.Notifications is first called, ahead of any
# notification server the machine has installed.
if(TARGET qlm_platform_gtk AND TARGET qlm-core AND TARGET qlm-cloud)
  pkg_check_modules(QLM_TEST_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  add_executable(qlm_console_window_test ${CMAKE_CURRENT_LIST_DIR}/gtk/console_window_test.cpp)
  target_link_libraries(qlm_console_window_test PRIVATE qlm_app qlm_platform_gtk PkgConfig::QLM_TEST_WEBKIT
    CURL::libcurl Threads::Threads)
  target_compile_definitions(qlm_console_window_test PRIVATE QLM_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(qlm_console_window_test qlm-core qlm-cloud)
  set(QLM_NOTIFY_BUS ${CMAKE_CURRENT_BINARY_DIR}/notify-bus)
  file(WRITE ${QLM_NOTIFY_BUS}/services/org.freedesktop.Notifications.service
    "[D-BUS Service]\nName=org.freedesktop.Notifications\n"
    "Exec=/usr/bin/python3 -m dbusmock --session -t notification_daemon "
    "-p '{\"capabilities\": \"body body-markup actions\"}'\n")
  file(WRITE ${QLM_NOTIFY_BUS}/session.conf
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:tmpdir=/tmp</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <servicedir>${QLM_NOTIFY_BUS}/services</servicedir>\n"
    "  <standard_session_servicedirs/>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n")
  add_test(NAME console_window
    COMMAND ${QLM_APP_XVFB}
            dbus-run-session --config-file=${QLM_NOTIFY_BUS}/session.conf
            -- $<TARGET_FILE:qlm_console_window_test>)
  set_tests_properties(console_window PROPERTIES TIMEOUT 900 LABELS gtk RESOURCE_LOCK display)
endif()
