# Embeds bridge.js into qlm_platform_gtk as the header qlm_bridge_js.h.
set(QLM_BRIDGE_JS ${CMAKE_CURRENT_LIST_DIR}/bridge.js)
set(QLM_BRIDGE_JS_H ${CMAKE_CURRENT_BINARY_DIR}/generated/qlm_bridge_js.h)
add_custom_command(
  OUTPUT ${QLM_BRIDGE_JS_H}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DIN=${QLM_BRIDGE_JS} -DOUT=${QLM_BRIDGE_JS_H} -DNAME=kBridgeJs
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${QLM_BRIDGE_JS} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  COMMENT "Embedding bridge.js")
target_sources(qlm_platform_gtk PRIVATE ${QLM_BRIDGE_JS_H})
target_include_directories(qlm_platform_gtk PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
