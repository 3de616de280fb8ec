# talvora_add_gtests(DIR <dir> LIBS <targets...> [EXCLUDE <test names...>])
# Every <dir>/*_test.cpp becomes one GoogleTest executable. Files named *_concurrency_test.cpp
# carry the "concurrency" label; the ThreadSanitizer build compiles and runs only those. Files named
# linux_*_test.cpp or windows_*_test.cpp test one platform's backend and build only there.
# Under Wine a program that crashes may still end with status 0 (Wine reports the unhandled
# exception on standard error and its debugger ends the process): such a run counts as a failure.
set(TALVORA_WINE_TEST_PROPERTIES "")
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(TALVORA_WINE_TEST_PROPERTIES FAIL_REGULAR_EXPRESSION "wine:.Unhandled")
endif()

function(talvora_add_gtests)
  if(NOT TALVORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  foreach(source ${test_sources})
    get_filename_component(name ${source} NAME_WE)
    if((name MATCHES "^linux_" AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
       OR (name MATCHES "^windows_" AND NOT WIN32) OR name IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    set(is_concurrency FALSE)
    if(name MATCHES "_concurrency_test$")
      set(is_concurrency TRUE)
    endif()
    if(TALVORA_SANITIZE STREQUAL "thread" AND NOT is_concurrency)
      continue()
    endif()
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    set(properties ${TALVORA_WINE_TEST_PROPERTIES})
    if(is_concurrency)
      list(APPEND properties LABELS concurrency)
    endif()
    # Tests that start or look for a process named rekordbox run one at a time: a session captures
    # (and a lookup names) the first such process it finds, which must be the test's own.
    file(READ ${source} content)
    string(REGEX MATCH "play_arguments\\(|ChildProcess rekordbox" plays "${content}")
    if(plays)
      list(APPEND properties RESOURCE_LOCK rekordbox_process)
    endif()
    if(properties)
      gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 30)
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
    endif()
  endforeach()
endfunction()

# talvora_test_only(<targets...>): programs that only tests or benchmarks run; left out of the
# default build when the tests are not built (they can still be built by name).
function(talvora_test_only)
  if(NOT TALVORA_BUILD_TESTS)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()
