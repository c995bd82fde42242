# End-to-end test of the real application under a virtual display.
if(TARGET quillmarsh-helper AND TARGET qlm-core)
  add_test(NAME app_e2e
    COMMAND ${QLM_APP_XVFB}
            dbus-run-session -- bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/app_e2e.sh ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(app_e2e PROPERTIES TIMEOUT 900 LABELS e2e RUN_SERIAL TRUE)
endif()

# The development executable against the stand-in cloud.
if(TARGET quillmarsh-helper-dev AND TARGET qlm-core AND TARGET qlm-cloud)
  # Signing in with a real keyring, then a restart that finds the session
  # again.
  add_executable(qlm_app_sign_in_driver ${CMAKE_CURRENT_LIST_DIR}/e2e/sign_in_driver.cpp)
  target_link_libraries(qlm_app_sign_in_driver PRIVATE qlm_app qlm_override_dev qlm_platform_gtk Threads::Threads)
  add_dependencies(qlm_app_sign_in_driver qlm-core qlm-cloud)
  add_test(NAME sign_in_e2e
    COMMAND ${QLM_APP_XVFB}
            bash ${CMAKE_CURRENT_LIST_DIR}/e2e/sign_in_e2e.sh ${CMAKE_BINARY_DIR}/bin
            ${CMAKE_BINARY_DIR}/sign_in_waiting.png)
  set_tests_properties(sign_in_e2e PROPERTIES TIMEOUT 900 LABELS e2e RESOURCE_LOCK display)

  # The console: entry with a cookie and with a ticket at the pending route,
  # the offline fallback and its return, sign-out through the dialog.
  add_test(NAME console_e2e
    COMMAND ${QLM_APP_XVFB}
            bash ${CMAKE_CURRENT_LIST_DIR}/e2e/console_e2e.sh ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(console_e2e PROPERTIES TIMEOUT 1200 LABELS e2e RESOURCE_LOCK display)

  # No keyring at start, a keyring that stops and comes back, a quit and a
  # late answer while a refresh is under way: the session is never lost.
  add_test(NAME keyring_e2e
    COMMAND ${QLM_APP_XVFB}
            bash ${CMAKE_CURRENT_LIST_DIR}/e2e/keyring_e2e.sh ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(keyring_e2e PROPERTIES TIMEOUT 1200 LABELS e2e RESOURCE_LOCK display)

  # Start-ups with a stored session while busy processes load every core:
  # each ends on the console, and the console cannot open the sign-in page.
  # The fault it guards against showed by the fourth start; fifteen keep a
  # wide margin without burning every core for a quarter of a small
  # machine's test run.
  add_test(NAME start_race_e2e
    COMMAND ${QLM_APP_XVFB}
            bash ${CMAKE_CURRENT_LIST_DIR}/e2e/start_race_e2e.sh ${CMAKE_BINARY_DIR}/bin 15)
  # Alone: the busy processes it starts are the load it is about. Each of
  # its waits has its own limit; this one only ends a run that hangs (thirty
  # starts once took 28 minutes on six cores each with a busy process).
  set_tests_properties(start_race_e2e PROPERTIES TIMEOUT 3600 LABELS e2e RUN_SERIAL TRUE)

  # Links of the application's scheme launched as second processes: a
  # sign-in completed by its callback link, and a console route opened
  # through the desktop's handler of the scheme.
  add_executable(qlm_app_deep_link_driver ${CMAKE_CURRENT_LIST_DIR}/e2e/deep_link_driver.cpp)
  target_link_libraries(qlm_app_deep_link_driver PRIVATE qlm_app qlm_override_dev qlm_platform_gtk Threads::Threads)
  add_dependencies(qlm_app_deep_link_driver qlm-core qlm-cloud quillmarsh-helper-dev)
  add_test(NAME deep_links_e2e
    COMMAND ${QLM_APP_XVFB}
            bash ${CMAKE_CURRENT_LIST_DIR}/e2e/deep_links_e2e.sh ${CMAKE_BINARY_DIR}/bin
            ${CMAKE_BINARY_DIR}/deep_link_open.png)
  set_tests_properties(deep_links_e2e PROPERTIES TIMEOUT 900 LABELS e2e RESOURCE_LOCK display)
endif()
