# `cmake --install <build> --prefix ~/.local` (any prefix inside the
# installing user's home): the per-user install that self-update works on
# (update/install.h), with a launcher in the menu:
#
#   <prefix>/lib/quillmarsh-helper/<version>/quillmarsh-helper, qlm-core
#   <prefix>/lib/quillmarsh-helper/current -> <version>
#   <prefix>/bin/quillmarsh-helper -> ../lib/quillmarsh-helper/current/quillmarsh-helper
#   <prefix>/share/applications/com.quillmarsh.helper.desktop  (Exec names `current`)
#   <prefix>/share/icons/hicolor/<size>/apps/com.quillmarsh.helper.png
#
# A prefix outside the home (/usr/local, /usr), and every install into
# DESTDIR (a package being made), gets the same files without the version
# directory and `current`: <prefix>/lib/quillmarsh-helper/quillmarsh-helper,
# which the updater does not touch. The user's settings, session and login item are
# never touched; scripts/uninstall.sh removes what this installs.

# qlm_install_app(APP <target> CORE <target> COMPONENT <name> [EXCLUDE_FROM_ALL])
# installs APP as quillmarsh-helper and CORE as qlm-core.
function(qlm_install_app)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "APP;CORE;COMPONENT" "" ${ARGN})
  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(CODE "
    set(QLM_APP_FILE \"$<TARGET_FILE:${ARG_APP}>\")
    set(QLM_CORE_FILE \"$<TARGET_FILE:${ARG_CORE}>\")
    set(QLM_VERSION \"${CMAKE_PROJECT_VERSION}\")
    set(QLM_ICON_DIR \"${CMAKE_SOURCE_DIR}/icons\")
    set(QLM_LAUNCHER_TEMPLATE \"${CMAKE_SOURCE_DIR}/src/platform/launcher.desktop.in\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/install_layout.cmake\")"
    COMPONENT ${ARG_COMPONENT} ${exclude})
endfunction()

if(TARGET quillmarsh-helper AND TARGET qlm-core)
  qlm_install_app(APP quillmarsh-helper CORE qlm-core COMPONENT app)
endif()
