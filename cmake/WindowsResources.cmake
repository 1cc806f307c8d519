# Windows resources and entry points of our executables. Both functions do nothing on other systems,
# so a CMakeLists.txt may call them unconditionally.
#
#   cm_windows_resources(<target> [ICON_DIR <dir>])
#       Compiles res/windows/cindermark.rc.in with windres and links the object into <target>: the
#       icon group 3 with five PNG images (packed at build time from <dir>/icon-{256,64,48,32,16}.png;
#       default: the cache variable CINDERMARK_ICON_DIR, which defaults to res/icons), the version block
#       and the application manifest res/windows/cindermark.manifest.
#
#   cm_windows_entry(<target> GUI|CONSOLE)
#       Unicode entry point (wmain / wWinMain, -municode); GUI also selects the graphical subsystem
#       (-mwindows), so no console opens when the program starts.

set(CM_WINDOWS_RES_DIR "${CMAKE_CURRENT_LIST_DIR}/../res/windows")
get_filename_component(CM_WINDOWS_RES_DIR "${CM_WINDOWS_RES_DIR}" ABSOLUTE)
get_filename_component(_cm_default_icons "${CMAKE_CURRENT_LIST_DIR}/../res/icons" ABSOLUTE)
set(CINDERMARK_ICON_DIR "${_cm_default_icons}" CACHE PATH "Folder with icon-{256,64,48,32,16}.png")
unset(_cm_default_icons)

function(cm_windows_resources target)
  cmake_parse_arguments(arg "" "ICON_DIR" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  set(icon_dir "${CINDERMARK_ICON_DIR}")
  if(arg_ICON_DIR)
    set(icon_dir "${arg_ICON_DIR}")
  endif()

  # The system interpreter, not whatever python3 comes first on PATH.
  find_program(CM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(CM_PYTHON3 NAMES python3 REQUIRED)
  set(windres "${CMAKE_RC_COMPILER}")
  if(NOT windres)
    find_program(CM_WINDRES NAMES x86_64-w64-mingw32-windres windres REQUIRED)
    set(windres "${CM_WINDRES}")
  endif()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources")
  set(pngs)
  # Largest first: the order of the .ico's directory becomes the order of the icon group.
  foreach(size 256 64 48 32 16)
    list(APPEND pngs "${icon_dir}/icon-${size}.png")
  endforeach()
  add_custom_command(
    OUTPUT "${out}/cindermark.ico"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
    COMMAND "${CM_PYTHON3}" "${CM_WINDOWS_RES_DIR}/make_ico.py" "${out}/cindermark.ico" ${pngs}
    DEPENDS ${pngs} "${CM_WINDOWS_RES_DIR}/make_ico.py"
    COMMENT "Packing the icons of ${target}"
    VERBATIM)

  set(CM_RC_ICON "${out}/cindermark.ico")
  set(CM_RC_MANIFEST "${CM_WINDOWS_RES_DIR}/cindermark.manifest")
  set(tweak 0)
  if(PROJECT_VERSION_TWEAK)
    set(tweak ${PROJECT_VERSION_TWEAK})
  endif()
  set(CM_RC_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${tweak}")
  configure_file("${CM_WINDOWS_RES_DIR}/cindermark.rc.in" "${out}/cindermark.rc" @ONLY)

  # windres runs as a plain command rather than as CMake's RC language, which would have to be enabled
  # in the top directory of the project.
  add_custom_command(
    OUTPUT "${out}/cindermark.res.o"
    COMMAND "${windres}" --input-format=rc --output-format=coff
            -i "${out}/cindermark.rc" -o "${out}/cindermark.res.o"
    DEPENDS "${out}/cindermark.rc" "${out}/cindermark.ico" "${CM_RC_MANIFEST}"
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  # A compiled object among the target's sources is linked as it is, and the custom command above is
  # the rule that makes it.
  target_sources(${target} PRIVATE "${out}/cindermark.res.o")
endfunction()

function(cm_windows_entry target kind)
  if(NOT WIN32)
    return()
  endif()
  if(kind STREQUAL "GUI")
    target_link_options(${target} PRIVATE -municode -mwindows)
  elseif(kind STREQUAL "CONSOLE")
    target_link_options(${target} PRIVATE -municode -mconsole)
  else()
    message(FATAL_ERROR "cm_windows_entry(${target} ${kind}): the kind is GUI or CONSOLE")
  endif()
  target_compile_options(${target} PRIVATE -municode)
endfunction()
