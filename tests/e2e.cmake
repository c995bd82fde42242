# End-to-end test of the real application under a virtual display.
if(TARGET quillmarsh-helper AND TARGET qlm-core)
  add_test(NAME app_e2e
    COMMAND xvfb-run -a -s "-screen 0 1440x900x24 -nolisten tcp"
            dbus-run-session -- bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/app_e2e.sh ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(app_e2e PROPERTIES TIMEOUT 240 LABELS e2e RUN_SERIAL TRUE)
endif()
