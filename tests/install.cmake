# Installing for daily use: the rules of cmake/install.cmake and
# scripts/uninstall.sh.
if(TARGET quillmarsh-helper AND TARGET qlm-core)
  # A package's install into DESTDIR, and the shipped executable's user
  # install; neither runs the application.
  add_test(NAME install_package
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e/install_package.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(install_package PROPERTIES TIMEOUT 600 LABELS e2e)
endif()

if(TARGET quillmarsh-helper-dev AND TARGET qlm-core AND TARGET qlm-cloud AND TARGET qlm-update-sign)
  # The application the end-to-end install puts in place of the shipped one:
  # the development overrides and the test's own update key.
  add_executable(qlm_app_install_driver ${CMAKE_CURRENT_LIST_DIR}/e2e/install_driver.cpp)
  target_link_libraries(qlm_app_install_driver PRIVATE qlm_app qlm_override_dev qlm_platform_gtk Threads::Threads)
  add_dependencies(qlm_app_install_driver qlm-core qlm-cloud qlm-update-sign)
  qlm_install_app(APP qlm_app_install_driver CORE qlm-core COMPONENT e2e-driver EXCLUDE_FROM_ALL)
  # Install into a home, start from the menu entry, update from the stand-in
  # host, uninstall.
  add_test(NAME install_e2e
    COMMAND ${QLM_APP_XVFB}
            bash ${CMAKE_CURRENT_LIST_DIR}/e2e/install_e2e.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(install_e2e PROPERTIES TIMEOUT 1500 LABELS e2e RESOURCE_LOCK display)
endif()
