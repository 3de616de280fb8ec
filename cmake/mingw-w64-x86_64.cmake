# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread
# and std::mutex exist). Executables link statically: they need no DLL beyond the system's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALVORA_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVORA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVORA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVORA_MINGW_HOST}-windres)

# The third-party prefix (scripts/windows/build-deps.sh builds it once, then answers from its
# cache). The script itself builds with this file and sets TALVORA_WINDOWS_DEPS_BUILDING.
if(NOT DEFINED ENV{TALVORA_WINDOWS_DEPS} AND NOT DEFINED ENV{TALVORA_WINDOWS_DEPS_BUILDING})
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/build-deps.sh
                  OUTPUT_VARIABLE talvora_deps OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE talvora_deps_result)
  if(NOT talvora_deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/windows/build-deps.sh failed")
  endif()
  set(ENV{TALVORA_WINDOWS_DEPS} ${talvora_deps})
endif()

# Libraries and headers come from the toolchain's own sysroot and from the third-party prefix,
# never from the Linux system.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVORA_MINGW_HOST})
if(DEFINED ENV{TALVORA_WINDOWS_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{TALVORA_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
