# The layering rule as a test: a source that includes a header of a layer
# above its own (or of a feature it does not build on) must fail to compile.
# Each probe is a target outside `all`; the test builds it and expects the
# compiler to find no such header.
set(QLM_PROBES
  "qlm_base:net/url.h"
  "qlm_net:platform/platform.h"
  "qlm_platform:core/supervisor.h"
  "qlm_platform:commands/commands.h"
  "qlm_commands:core/supervisor.h"
  "qlm_core:app/app.h"
  "qlm_windows:core/supervisor.h"
  "qlm_console:windows/windows.h"
  "qlm_auth:windows/windows.h"
  "qlm_downloads:windows/windows.h"
  "qlm_connectivity:tray/tray.h")
foreach(probe ${QLM_PROBES})
  string(REPLACE ":" ";" parts ${probe})
  list(GET parts 0 layer)
  list(GET parts 1 header)
  string(MAKE_C_IDENTIFIER "layer_probe_${layer}_${header}" target)
  set(source ${CMAKE_BINARY_DIR}/layer_probes/${target}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${target} PRIVATE ${layer})
  add_test(NAME ${target}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  set_tests_properties(${target} PROPERTIES
    LABELS layers
    PASS_REGULAR_EXPRESSION "${header}: No such file or directory")
endforeach()
