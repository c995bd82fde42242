# The pages' own tests: the lint rules (layers, no import cycles), Vitest unit
# tests and the Chromium page tests (which check the web/dist that the build
# embedded, partly against the stand-in core).
if(QLM_BUILD_WEB AND QLM_NPM)
  add_test(NAME web_lint COMMAND ${QLM_NPM} run lint WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  add_test(NAME web_unit COMMAND ${QLM_NPM} test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  add_test(NAME web_browser COMMAND ${QLM_NPM} run test:browser WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  # Bounds on a whole run only; the tests bound their own waits
  # (web/vitest.config.ts, web/browser-tests/timeouts.mjs). On two busy cores
  # the page tests run one file after another, for many minutes.
  set_tests_properties(web_lint web_unit web_browser PROPERTIES LABELS web)
  set_tests_properties(web_lint web_unit web_browser PROPERTIES TIMEOUT 1800)
  set_tests_properties(web_lint web_unit PROPERTIES ENVIRONMENT "NO_COLOR=1")
  # The page tests also run against this build's stand-in core.
  set_tests_properties(web_browser PROPERTIES ENVIRONMENT "NO_COLOR=1;QLM_CORE_BIN=$<TARGET_FILE:qlm-core>")
endif()
