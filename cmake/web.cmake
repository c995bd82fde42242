# The pages in web/ and the asset table that compiles them into the app.
#
# Included by the top CMakeLists (after tools/, so gen-assets exists). Also
# run as a script for the npm step: cmake -DWEB_DIR=... -DNPM=... -P web.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT IS_DIRECTORY "${WEB_DIR}/node_modules")
    message(FATAL_ERROR
      "${WEB_DIR}/node_modules is missing: run `npm ci` in ${WEB_DIR} once, "
      "or configure with -DQLM_BUILD_WEB=OFF to embed an existing web/dist.")
  endif()
  execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "`npm run build` failed in ${WEB_DIR}")
  endif()
  return()
endif()

set(QLM_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QLM_ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/asset_table.cpp)

if(QLM_BUILD_WEB)
  find_program(QLM_NPM npm)
  if(NOT QLM_NPM)
    message(FATAL_ERROR "QLM_BUILD_WEB needs npm; configure with -DQLM_BUILD_WEB=OFF to build without the pages")
  endif()
  file(GLOB_RECURSE QLM_WEB_INPUTS CONFIGURE_DEPENDS ${QLM_WEB_DIR}/src/* ${QLM_WEB_DIR}/public/*)
  foreach(f index.html shell.html package.json package-lock.json vite.config.ts tsconfig.json)
    list(APPEND QLM_WEB_INPUTS ${QLM_WEB_DIR}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${QLM_ASSET_TABLE}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${QLM_WEB_DIR} -DNPM=${QLM_NPM} -P ${CMAKE_CURRENT_LIST_FILE}
    COMMAND gen-assets ${QLM_WEB_DIR}/dist ${QLM_ASSET_TABLE}
    DEPENDS ${QLM_WEB_INPUTS} gen-assets ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Building the pages (npm run build) and the asset table"
    VERBATIM)
elseif(EXISTS ${QLM_WEB_DIR}/dist/index.html)
  # Pages built beforehand: embed web/dist as it stands.
  file(GLOB_RECURSE QLM_WEB_DIST CONFIGURE_DEPENDS ${QLM_WEB_DIR}/dist/*)
  add_custom_command(
    OUTPUT ${QLM_ASSET_TABLE}
    COMMAND gen-assets ${QLM_WEB_DIR}/dist ${QLM_ASSET_TABLE}
    DEPENDS ${QLM_WEB_DIST} gen-assets
    COMMENT "Building the asset table from web/dist"
    VERBATIM)
else()
  # No pages at all: an empty table, so the rest still builds and links.
  message(STATUS "QLM_BUILD_WEB is OFF and web/dist is missing: the app embeds no pages")
  add_custom_command(
    OUTPUT ${QLM_ASSET_TABLE}
    COMMAND gen-assets --empty ${QLM_ASSET_TABLE}
    DEPENDS gen-assets
    COMMENT "Writing an empty asset table"
    VERBATIM)
endif()

# The table defines what app/assets.h declares: it sees the app layer's
# headers, and nobody sees it but through them.
add_library(qlm_assets STATIC ${QLM_ASSET_TABLE})
target_include_directories(qlm_assets PRIVATE ${CMAKE_BINARY_DIR}/include/qlm_app)
target_link_libraries(qlm_assets PRIVATE qlm_platform)
