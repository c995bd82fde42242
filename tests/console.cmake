# Window "main" of the real application on the stand-in cloud's console,
# under a virtual display and a private session bus.
if(TARGET qlm_platform_gtk AND TARGET qlm-core AND TARGET qlm-cloud)
  pkg_check_modules(QLM_TEST_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

  # qlm_console_test(NAME LABEL [BUS_CONFIG file]): the test program
  # gtk/NAME_test.cpp as test NAME, on a session bus of BUS_CONFIG's kind
  # when given.
  function(qlm_console_test name label)
    cmake_parse_arguments(ARG "" "BUS_CONFIG" "" ${ARGN})
    set(target qlm_${name}_test)
    add_executable(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtk/${name}_test.cpp)
    target_link_libraries(${target} PRIVATE qlm_app qlm_platform_gtk PkgConfig::QLM_TEST_WEBKIT
      CURL::libcurl Threads::Threads)
    target_compile_definitions(${target} PRIVATE QLM_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    add_dependencies(${target} qlm-core qlm-cloud)
    set(bus dbus-run-session)
    if(ARG_BUS_CONFIG)
      list(APPEND bus --config-file=${ARG_BUS_CONFIG})
    endif()
    add_test(NAME ${name} COMMAND ${QLM_APP_XVFB} ${bus} -- $<TARGET_FILE:${target}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS ${label} RESOURCE_LOCK display)
  endfunction()

  # Downloads into the Downloads folder, the launcher count, the console's
  # information commands and open_local, with a stand-in notification server.
  qlm_console_test(console_desktop e2e)

  # Links on the stand-in cloud's links page, clicked by a real pointer
  # (xdotool): new-window requests of links and of window.open, with a
  # recording browser.
  qlm_console_test(console_new_window gtk)

  # The console pages with a recording browser and python3-dbusmock's
  # notification server. The bus starts the mock when
  # org.freedesktop.Notifications is first called, ahead of any notification
  # server the machine has installed.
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
  qlm_console_test(console_window gtk BUS_CONFIG ${QLM_NOTIFY_BUS}/session.conf)
endif()
