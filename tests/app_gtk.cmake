# The real application's windows on WebKitGTK under a virtual display.
if(TARGET qlm_platform_gtk AND TARGET qlm-core)
  add_executable(qlm_app_local_window_test ${CMAKE_CURRENT_LIST_DIR}/gtk/app_local_window_test.cpp)
  target_link_libraries(qlm_app_local_window_test PRIVATE qlm_app qlm_platform_gtk Threads::Threads)
  target_compile_definitions(qlm_app_local_window_test PRIVATE QLM_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(qlm_app_local_window_test qlm-core)
  add_test(NAME app_local_window
    COMMAND ${QLM_APP_XVFB}
            dbus-run-session -- $<TARGET_FILE:qlm_app_local_window_test>)
  set_tests_properties(app_local_window PROPERTIES TIMEOUT 900 LABELS e2e RESOURCE_LOCK display)
endif()

# Installing an update end to end against the stand-in update host: check,
# install, exit, and the new version's start watched by the old process, for
# a good package and a broken one.
if(TARGET qlm_platform_gtk AND TARGET qlm-core AND TARGET qlm-cloud)
  add_executable(qlm_app_update_test ${CMAKE_CURRENT_LIST_DIR}/gtk/app_update_test.cpp)
  target_link_libraries(qlm_app_update_test PRIVATE qlm_app qlm_platform_gtk qlm_update_tools Threads::Threads)
  add_dependencies(qlm_app_update_test qlm-core qlm-cloud)
  add_test(NAME app_update
    COMMAND ${QLM_APP_XVFB}
            dbus-run-session -- bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/app_update.sh ${CMAKE_BINARY_DIR}/bin
            ${CMAKE_SOURCE_DIR})
  set_tests_properties(app_update PROPERTIES TIMEOUT 1200 LABELS e2e RESOURCE_LOCK display)
endif()
