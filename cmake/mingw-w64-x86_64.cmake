# Cross-build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads variant, for std::thread).
#
# Libraries come from two places only: the MinGW-w64 sysroot (/usr/x86_64-w64-mingw32: the Windows
# headers, the C and C++ run times, zlib) and the folder that scripts/build-windows-deps.sh fills with
# static OpenSSL and libcurl and a symlink to the host's header-only nlohmann-json, and the folder of
# its own where that script builds static zstd. Nothing is looked up under the host's /usr, whose
# headers and libraries belong to another system.
#
# The deps folder: -DCINDERMARK_WINDOWS_DEPS=<dir>, else the environment variable of that name, else
# the folder that scripts/build-windows-deps.sh names for the versions the archive serves today.
# zstd's folder likewise: -DCINDERMARK_WINDOWS_ZSTD=<dir>, the environment, or the script's
# --print-zstd.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CM_MINGW_SYSROOT /usr/${CM_MINGW_TRIPLE})

# Debian ships the compilers as <triple>-gcc-posix and <triple>-gcc-win32; only the POSIX threads
# variant has std::thread and std::mutex in GCC 12.
find_program(CMAKE_C_COMPILER NAMES ${CM_MINGW_TRIPLE}-gcc-posix ${CM_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${CM_MINGW_TRIPLE}-g++-posix ${CM_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${CM_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${CM_MINGW_TRIPLE}-gcc-ar-posix ${CM_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${CM_MINGW_TRIPLE}-gcc-ranlib-posix ${CM_MINGW_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_STRIP NAMES ${CM_MINGW_TRIPLE}-strip)

if(NOT CINDERMARK_WINDOWS_DEPS)
  if(DEFINED ENV{CINDERMARK_WINDOWS_DEPS})
    set(CINDERMARK_WINDOWS_DEPS "$ENV{CINDERMARK_WINDOWS_DEPS}")
  else()
    execute_process(
      COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps.sh" --print
      OUTPUT_VARIABLE CINDERMARK_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _cm_deps_result)
    if(NOT _cm_deps_result EQUAL 0)
      set(CINDERMARK_WINDOWS_DEPS "")
    endif()
  endif()
  set(CINDERMARK_WINDOWS_DEPS "${CINDERMARK_WINDOWS_DEPS}" CACHE PATH
      "Folder with the cross-built static OpenSSL and libcurl (scripts/build-windows-deps.sh)")
endif()
if(NOT CINDERMARK_WINDOWS_ZSTD)
  if(DEFINED ENV{CINDERMARK_WINDOWS_ZSTD})
    set(CINDERMARK_WINDOWS_ZSTD "$ENV{CINDERMARK_WINDOWS_ZSTD}")
  else()
    execute_process(
      COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps.sh" --print-zstd
      OUTPUT_VARIABLE CINDERMARK_WINDOWS_ZSTD OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _cm_zstd_result)
    if(NOT _cm_zstd_result EQUAL 0)
      set(CINDERMARK_WINDOWS_ZSTD "")
    endif()
  endif()
  set(CINDERMARK_WINDOWS_ZSTD "${CINDERMARK_WINDOWS_ZSTD}" CACHE PATH
      "Folder with the cross-built static zstd (scripts/build-windows-deps.sh)")
endif()
# try_compile projects run this file again; hand them the folders instead of asking apt once more.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CINDERMARK_WINDOWS_DEPS CINDERMARK_WINDOWS_ZSTD)
if(NOT EXISTS "${CINDERMARK_WINDOWS_DEPS}/.complete")
  message(WARNING "The Windows libraries are not built yet (expected in '${CINDERMARK_WINDOWS_DEPS}'); "
                  "run scripts/build-windows-deps.sh. Targets that need OpenSSL, curl or JSON will not configure.")
endif()
if(NOT EXISTS "${CINDERMARK_WINDOWS_ZSTD}/.complete")
  message(WARNING "The Windows zstd is not built yet (expected in '${CINDERMARK_WINDOWS_ZSTD}'); "
                  "run scripts/build-windows-deps.sh.")
endif()

set(CMAKE_FIND_ROOT_PATH "${CINDERMARK_WINDOWS_DEPS}" "${CINDERMARK_WINDOWS_ZSTD}" "${CM_MINGW_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# CMake's Windows platform module puts import libraries (.dll.a) before archives in every library
# search, after this file has run; the deps folder therefore holds archives only, zlib's included, and
# comes first in the root path.

set(OPENSSL_ROOT_DIR "${CINDERMARK_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ON)

# pkg-config sees the cross folders only.
set(ENV{PKG_CONFIG_LIBDIR} "${CINDERMARK_WINDOWS_DEPS}/lib/pkgconfig:${CM_MINGW_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Every executable is self-contained: the GCC and C++ run times and winpthreads are linked in, so the
# program imports system DLLs only. The header fields name Windows 7 (6.1) as the oldest system, and
# the image opts in to ASLR with high-entropy addresses, DEP and terminal-server awareness.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--major-os-version=6,--minor-os-version=1,--major-subsystem-version=6,--minor-subsystem-version=1,--tsaware,--high-entropy-va,--dynamicbase,--nxcompat")
# UNICODE, so that a Win32 name without its A or W suffix is never the code-page form.
# -Wno-restrict: with optimisation, GCC 12 inlines std::string's operator+ and insert far enough to
# report overlaps that cannot happen (GCC bug 105651); -Werror would turn that into a failed build.
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -Wno-restrict")
