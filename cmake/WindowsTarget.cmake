# Settings of the Windows (mingw-w64) build: the Windows version we target, the third-party
# prefix that pkg-config and find_package read, and the libraries every program links.

# Windows 10: process-loopback capture needs build 20348's API set, declared by us where the
# toolchain's headers lack it; asio and the audio headers need the version macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 UNICODE _UNICODE
                        NOMINMAX)

if(NOT DEFINED ENV{TALVORA_WINDOWS_DEPS})
  message(FATAL_ERROR "TALVORA_WINDOWS_DEPS is not set: the toolchain file sets it")
endif()
# A new prefix (the third-party libraries changed): forget every lookup made in the old one.
if(DEFINED CACHE{TALVORA_WINDOWS_DEPS} AND NOT "$CACHE{TALVORA_WINDOWS_DEPS}" STREQUAL
                                            "$ENV{TALVORA_WINDOWS_DEPS}")
  get_cmake_property(cached_variables CACHE_VARIABLES)
  foreach(variable ${cached_variables})
    if(variable MATCHES "^__pkg_config_checked_" OR "$CACHE{${variable}}" MATCHES
                                                     "$CACHE{TALVORA_WINDOWS_DEPS}")
      unset(${variable} CACHE)
    endif()
  endforeach()
endif()
set(TALVORA_WINDOWS_DEPS $ENV{TALVORA_WINDOWS_DEPS} CACHE PATH "Third-party prefix of the Windows build"
    FORCE)
set(ENV{PKG_CONFIG_LIBDIR} ${TALVORA_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
list(APPEND CMAKE_PREFIX_PATH ${TALVORA_WINDOWS_DEPS})

# libopus and libsodium are built with _FORTIFY_SOURCE, whose checks live in libssp.
string(APPEND CMAKE_C_STANDARD_LIBRARIES " -lssp")
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lssp")

# 64-bit Windows keeps the stack aligned to 16 bytes only, and GCC cannot align a frame further
# there: an AVX register spilled with an aligned move (any debug build does) would fault. Every
# aligned vector move is assembled as an unaligned one, which is as fast on aligned data.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Wa,-muse-unaligned-vector-move>)

# Tests are listed when CTest runs them (under Wine), not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
