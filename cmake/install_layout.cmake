# Run by `cmake --install` (install.cmake sets QLM_APP_FILE, QLM_CORE_FILE,
# QLM_VERSION, QLM_ICON_DIR and QLM_LAUNCHER_TEMPLATE): lays the files out
# as install.cmake describes.
set(name quillmarsh-helper)
set(id com.quillmarsh.helper)
# The application's link schemes (Config::deep_link_settings).
set(mime_types "x-scheme-handler/quillmarsh;")

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${prefix}")
  message(FATAL_ERROR "The install prefix must be an absolute path, not \"${prefix}\".")
endif()
cmake_path(NORMAL_PATH prefix)
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
set(destdir "$ENV{DESTDIR}")
set(home "$ENV{HOME}")

# The per-user layout: into the installing user's own home, for that user.
set(user_install OFF)
if(destdir STREQUAL "" AND IS_ABSOLUTE "${home}" AND NOT home STREQUAL "/")
  cmake_path(IS_PREFIX home "${prefix}" NORMALIZE user_install)
endif()

set(lib "${prefix}/lib/${name}")
if(user_install)
  # A running copy would go on from files replaced under it, and its
  # update would find `current` moved away from it.
  if(IS_ABSOLUTE "$ENV{XDG_RUNTIME_DIR}")
    set(lock "$ENV{XDG_RUNTIME_DIR}/${id}/instance.lock")
  elseif(IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(lock "$ENV{XDG_CACHE_HOME}/${id}/run/instance.lock")
  else()
    set(lock "${home}/.cache/${id}/run/instance.lock")
  endif()
  find_program(QLM_FLOCK flock)
  if(EXISTS "${lock}" AND QLM_FLOCK)
    execute_process(COMMAND "${QLM_FLOCK}" -n -E 75 "${lock}" true RESULT_VARIABLE held)
    if(held EQUAL 75)
      message(FATAL_ERROR "溪石舟 is running: quit it (its tray menu, 退出溪石舟), then install again.")
    endif()
  endif()
  set(version_dir "${lib}/${QLM_VERSION}")
else()
  set(version_dir "${lib}")
endif()

file(INSTALL DESTINATION "${version_dir}" TYPE PROGRAM FILES "${QLM_APP_FILE}" RENAME ${name})
file(INSTALL DESTINATION "${version_dir}" TYPE PROGRAM FILES "${QLM_CORE_FILE}")

# Links are replaced in one step each, so a start at any moment finds one.
function(qlm_replace_link target link)
  get_filename_component(dir "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  message(STATUS "Installing: ${link} -> ${target}")
  file(CREATE_LINK "${target}" "${link}.new" SYMBOLIC)
  file(RENAME "${link}.new" "${link}")
endfunction()

if(user_install)
  qlm_replace_link("${QLM_VERSION}" "${lib}/current")
  qlm_replace_link("../lib/${name}/current/${name}" "${prefix}/bin/${name}")
  # As the application names itself (the real path of `current`), so that
  # its start finds the entry as it would write it.
  file(REAL_PATH "${lib}" real_lib)
  set(exec "${real_lib}/current/${name}")
else()
  qlm_replace_link("../lib/${name}/${name}" "${destdir}${prefix}/bin/${name}")
  set(exec "${lib}/${name}")
endif()

# The launcher, which also takes the application's links. Characters the
# Exec line would have to escape are refused rather than escaped here.
if(exec MATCHES "[\"`$\\\\%\n\t\r]")
  message(FATAL_ERROR "The install path ${exec} has a character (\" ` $ \\ % or a control character) that the menu entry cannot name; choose another prefix.")
endif()
file(READ "${QLM_LAUNCHER_TEMPLATE}" entry)
string(REPLACE "@EXEC@" "\"${exec}\"" entry "${entry}")
string(REPLACE "@MIME_TYPES@" "${mime_types}" entry "${entry}")
set(entry_file "${destdir}${prefix}/share/applications/${id}.desktop")
message(STATUS "Installing: ${entry_file}")
file(WRITE "${entry_file}.new" "${entry}")
file(CHMOD "${entry_file}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${entry_file}.new" "${entry_file}")

foreach(icon "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 picture)
  list(GET icon 1 size)
  file(INSTALL DESTINATION "${prefix}/share/icons/hicolor/${size}/apps" TYPE FILE
       FILES "${QLM_ICON_DIR}/${picture}" RENAME "${id}.png")
endforeach()
