# One short run of the benchmark (scripts/bench.sh --quick): it still starts,
# paints, shows every screen, measures and stops both the application and the
# floor. Its figures are printed, never judged.
if(TARGET quillmarsh-helper AND TARGET qlm-core AND TARGET qlm-cloud AND TARGET qlm-bench-floor
   AND TARGET qlm-bench-probe AND TARGET qlm-sni-watcher)
  find_program(QLM_BENCH_XVFB Xvfb)
  if(QLM_BENCH_XVFB)
    add_test(NAME bench_smoke COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/bench.sh --quick ${CMAKE_BINARY_DIR})
    set_tests_properties(bench_smoke PROPERTIES TIMEOUT 900 LABELS bench RESOURCE_LOCK display)
  endif()
endif()
