# Tests of the GTK backend against a real display (Xvfb).
if(TARGET qlm_platform_gtk)
  find_program(QLM_XVFB_BIN Xvfb)
  add_executable(qlm_gtk_bridge_test ${CMAKE_CURRENT_LIST_DIR}/gtk/bridge_test.cpp)
  target_link_libraries(qlm_gtk_bridge_test PRIVATE qlm_platform_gtk Threads::Threads)
  if(QLM_XVFB_BIN)
    set(QLM_XVFB bash ${CMAKE_CURRENT_LIST_DIR}/support/xvfb.sh 1280x1024x24)
  else()
    set(QLM_XVFB)
  endif()
  # Revealing files over a private session bus; no display needed.
  pkg_check_modules(QLM_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(qlm_gtk_reveal_test ${CMAKE_CURRENT_LIST_DIR}/gtk/reveal_test.cpp)
  target_link_libraries(qlm_gtk_reveal_test PRIVATE qlm_platform_gtk PkgConfig::QLM_TEST_GTK)
  add_test(NAME gtk_reveal COMMAND dbus-run-session -- $<TARGET_FILE:qlm_gtk_reveal_test>)
  add_test(NAME gtk_reveal_without_handler
    COMMAND dbus-run-session -- $<TARGET_FILE:qlm_gtk_reveal_test> --no-handler)
  set_tests_properties(gtk_reveal gtk_reveal_without_handler PROPERTIES TIMEOUT 120 LABELS gtk)
  # Website data, cookies and the modal question.
  add_executable(qlm_gtk_web_data_test ${CMAKE_CURRENT_LIST_DIR}/gtk/web_data_test.cpp)
  target_link_libraries(qlm_gtk_web_data_test PRIVATE qlm_platform_gtk PkgConfig::QLM_TEST_GTK Threads::Threads)
  add_test(NAME gtk_web_data COMMAND ${QLM_XVFB} $<TARGET_FILE:qlm_gtk_web_data_test>)
  set_tests_properties(gtk_web_data PROPERTIES TIMEOUT 600 LABELS gtk RESOURCE_LOCK display)
  # Where a new window goes: centred, at its position, or where the desktop puts it.
  add_executable(qlm_gtk_window_placement_test ${CMAKE_CURRENT_LIST_DIR}/gtk/window_placement_test.cpp)
  target_link_libraries(qlm_gtk_window_placement_test PRIVATE qlm_platform_gtk PkgConfig::QLM_TEST_GTK Threads::Threads)
  add_test(NAME gtk_window_placement COMMAND ${QLM_XVFB} $<TARGET_FILE:qlm_gtk_window_placement_test>)
  set_tests_properties(gtk_window_placement PROPERTIES TIMEOUT 300 LABELS gtk RESOURCE_LOCK display)
  add_test(NAME gtk_bridge COMMAND ${QLM_XVFB} $<TARGET_FILE:qlm_gtk_bridge_test>)
  set_tests_properties(gtk_bridge PROPERTIES TIMEOUT 900 LABELS gtk RESOURCE_LOCK display)
  # A sandboxed frame flooding the bridge's channel. Alone: its flood is a
  # load of its own, and its wait must not share the machine with another.
  add_executable(qlm_gtk_bridge_flood_test ${CMAKE_CURRENT_LIST_DIR}/gtk/bridge_flood_test.cpp)
  target_link_libraries(qlm_gtk_bridge_flood_test PRIVATE qlm_platform_gtk Threads::Threads)
  add_test(NAME gtk_bridge_flood COMMAND ${QLM_XVFB} $<TARGET_FILE:qlm_gtk_bridge_flood_test>)
  set_tests_properties(gtk_bridge_flood PROPERTIES TIMEOUT 900 LABELS gtk RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
  # Alone: a measurement taken beside other tests says little.
  add_test(NAME gtk_bridge_bench COMMAND ${QLM_XVFB} $<TARGET_FILE:qlm_gtk_bridge_test> --bench)
  set_tests_properties(gtk_bridge_bench PROPERTIES TIMEOUT 900 LABELS "gtk;bench" RUN_SERIAL TRUE)
endif()

# Links of the application's scheme through GIO in private XDG directories.
if(TARGET qlm_platform_gtk)
  add_executable(qlm_gtk_url_schemes_test ${CMAKE_CURRENT_LIST_DIR}/gtk/url_schemes_test.cpp)
  target_link_libraries(qlm_gtk_url_schemes_test PRIVATE qlm_platform_gtk PkgConfig::QLM_TEST_GTK)
  add_test(NAME gtk_url_schemes COMMAND dbus-run-session -- $<TARGET_FILE:qlm_gtk_url_schemes_test>)
  set_tests_properties(gtk_url_schemes PROPERTIES TIMEOUT 180 LABELS gtk)
endif()
