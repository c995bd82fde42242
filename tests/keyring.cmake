# The Secret Service backend against a real keyring daemon on a private bus.
if(TARGET qlm_platform_gtk)
  find_program(QLM_KEYRING_DAEMON gnome-keyring-daemon)
  add_executable(qlm_secret_store_test ${CMAKE_CURRENT_LIST_DIR}/keyring/secret_store_test.cpp)
  # It turns the main context itself to see the watch's signals.
  pkg_check_modules(KEYRING_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  target_link_libraries(qlm_secret_store_test PRIVATE qlm_platform_gtk PkgConfig::KEYRING_TEST_GLIB)
  if(QLM_KEYRING_DAEMON)
    add_test(NAME secret_store
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/keyring/run_secret_store_test.sh $<TARGET_FILE:qlm_secret_store_test>)
    set_tests_properties(secret_store PROPERTIES TIMEOUT 180 LABELS keyring)
  endif()
endif()
