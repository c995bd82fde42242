# The shipped executable cannot be pointed at another cloud: the names of
# the development variables are not even in it, while the development
# executable reads them.
if(TARGET quillmarsh-helper AND TARGET quillmarsh-helper-dev)
  add_test(NAME shipped_ignores_dev_overrides
    COMMAND ${CMAKE_COMMAND} -DSHIPPED=$<TARGET_FILE:quillmarsh-helper> -DDEV=$<TARGET_FILE:quillmarsh-helper-dev>
            -P ${CMAKE_CURRENT_LIST_DIR}/dev/shipped_check.cmake)
  set_tests_properties(shipped_ignores_dev_overrides PROPERTIES LABELS dev TIMEOUT 120)
endif()
