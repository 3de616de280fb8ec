# The Windows program: Win32 window + WebView2, its resources (version block, icon, manifest),
# WebView2Loader.dll beside it, its tests under Wine, and the NSIS installer.

# WebView2 SDK from NuGet (restored into the user's cache, never into the source tree).
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows/restore-webview2.sh
                OUTPUT_VARIABLE webview2_native OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE webview2_result)
if(NOT webview2_result EQUAL 0)
  message(FATAL_ERROR "scripts/windows/restore-webview2.sh could not restore the WebView2 SDK")
endif()
set(TALVORA_WEBVIEW2_LOADER ${webview2_native}/x64/WebView2Loader.dll)
# The SDK's header includes "EventToken.h"; mingw-w64 ships it as eventtoken.h, and this file
# system tells the two apart.
set(webview2_shim ${CMAKE_CURRENT_BINARY_DIR}/webview2-shim)
file(WRITE ${webview2_shim}/EventToken.h.new "#include <eventtoken.h>\n")
file(COPY_FILE ${webview2_shim}/EventToken.h.new ${webview2_shim}/EventToken.h ONLY_IF_DIFFERENT)
add_library(webview2_sdk INTERFACE)
target_include_directories(webview2_sdk SYSTEM INTERFACE ${webview2_shim} ${webview2_native}/include)
message(STATUS "talvora: WebView2 SDK from ${webview2_native}")

# The shared parts read the user's known folders.
target_link_libraries(talvora_app_core PUBLIC shell32 ole32 uuid)

add_library(talvora_app_shell STATIC
  application.cpp
  shell/win32/page_request_handler.cpp
  shell/win32/ui_thread_queue.cpp
  shell/win32/web_view_page.cpp
  shell/win32/webview2_loader.cpp
  shell/win32/win32_window_shell.cpp)
target_link_libraries(talvora_app_shell PUBLIC talvora_app_core webview2_sdk user32 shlwapi shcore)

# Icons: the program's icon group and the installer's images, rendered from our SVG.
set(icon_svg ${PROJECT_SOURCE_DIR}/panel/src/assets/icon.svg)
set(icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(installer_icons
  ${icon_dir}/installer/32x32.png ${icon_dir}/installer/128x128.png
  ${icon_dir}/installer/128x128@2x.png ${icon_dir}/installer/icon.ico
  ${icon_dir}/installer/icon.icns)
add_custom_command(
  OUTPUT ${icon_dir}/talvora.ico ${installer_icons}
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/resources/make-icons.sh ${icon_svg} ${icon_dir}
  DEPENDS ${icon_svg} ${CMAKE_CURRENT_SOURCE_DIR}/resources/make-icons.sh
  COMMENT "Rendering the icons from ${icon_svg}"
  VERBATIM)
add_custom_target(talvora-icons DEPENDS ${icon_dir}/talvora.ico ${installer_icons})

# Resources, compiled by windres straight to an object file (the project's warning flags are
# compiler flags, which windres does not take).
set(TALVORA_ICON ${icon_dir}/talvora.ico)
set(TALVORA_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/resources/talvora.manifest)
set(TALVORA_VERSION4 ${PROJECT_VERSION}.0)
string(REPLACE "." "," TALVORA_VERSION_COMMAS ${TALVORA_VERSION4})
configure_file(resources/talvora.rc.in ${CMAKE_CURRENT_BINARY_DIR}/talvora.rc @ONLY)
set(resource_object ${CMAKE_CURRENT_BINARY_DIR}/talvora.rc.obj)
add_custom_command(
  OUTPUT ${resource_object}
  COMMAND ${CMAKE_RC_COMPILER} --input-format=rc --output-format=coff
          --input=${CMAKE_CURRENT_BINARY_DIR}/talvora.rc --output=${resource_object}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/talvora.rc ${icon_dir}/talvora.ico ${TALVORA_MANIFEST}
  COMMENT "Compiling the program's resources"
  VERBATIM)
set_source_files_properties(${resource_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

# The loader beside every program of this folder (the program and its tests load it at run time).
file(COPY ${TALVORA_WEBVIEW2_LOADER} DESTINATION ${CMAKE_CURRENT_BINARY_DIR})

add_executable(talvora WIN32 main.cpp ${page_table} ${resource_object})
set_target_properties(talvora PROPERTIES OUTPUT_NAME Talvora)
target_link_libraries(talvora PRIVATE talvora_app_shell)

# Tests: the shared unit tests and the backend's, under Wine.
talvora_add_gtests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests LIBS talvora_app_shell)
talvora_add_gtests(DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/win32 LIBS talvora_app_shell)

# A test helper: reads a program's version block through the Windows API.
add_executable(talvora-test-version-info tests/win32/version_info_main.cpp)
target_link_libraries(talvora-test-version-info PRIVATE version)
target_link_options(talvora-test-version-info PRIVATE -municode)

# A WebView2 stand-in for the shell's test: our own WebView2Loader.dll, scripted by the test. It is
# built into a folder of its own, never beside the program (which the installer packs): the test
# copies the program next to it.
set(stand_in_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/win32/webview2-stand-in)
file(GLOB stand_in_sources CONFIGURE_DEPENDS ${stand_in_dir}/*.cpp)
add_library(talvora-webview2-stand-in SHARED ${stand_in_sources} ${stand_in_dir}/webview2_loader.def)
set_target_properties(talvora-webview2-stand-in PROPERTIES
  OUTPUT_NAME WebView2Loader PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/webview2-stand-in)
target_link_libraries(talvora-webview2-stand-in PRIVATE webview2_sdk audio_probe ole32 user32 uuid)
target_compile_definitions(talvora-webview2-stand-in PRIVATE CINTERFACE)
target_link_options(talvora-webview2-stand-in PRIVATE -static)
talvora_test_only(talvora-test-version-info talvora-webview2-stand-in)

# The installer (NSIS, under a second). Part of every build: the release preset ships it, the
# others test it.
find_program(TALVORA_MAKENSIS makensis REQUIRED)
set(installer ${CMAKE_CURRENT_BINARY_DIR}/Talvora_${PROJECT_VERSION}_x64-setup.exe)
set(installer_script ${CMAKE_CURRENT_SOURCE_DIR}/installer/talvora.nsi)
add_custom_command(
  OUTPUT ${installer}
  COMMAND ${TALVORA_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DVERSION4=${TALVORA_VERSION4}
          -DPROGRAM_DIR=$<TARGET_FILE_DIR:talvora> -DICON=${icon_dir}/installer/icon.ico
          -DOUTFILE=${installer} ${installer_script}
  DEPENDS talvora ${installer_script} ${icon_dir}/installer/icon.ico
  COMMENT "Building the installer ${installer}"
  VERBATIM)
add_custom_target(talvora-installer ALL DEPENDS ${installer} talvora-icons)

set(windows_test_output ${CMAKE_CURRENT_BINARY_DIR}/test-output)
add_test(NAME app_windows_web_view
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/win32/web_view_shell_test.sh
          $<TARGET_FILE:talvora> $<TARGET_FILE:talvora-webview2-stand-in> ${page_files_dir}
          ${windows_test_output})
set_tests_properties(app_windows_web_view PROPERTIES TIMEOUT 300 LABELS window)
foreach(scenario installer fatal)
  add_test(NAME app_windows_${scenario}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/win32/windows_program_test.sh ${scenario}
            ${installer} $<TARGET_FILE:talvora> $<TARGET_FILE:talvora-test-version-info>
            ${windows_test_output})
  set_tests_properties(app_windows_${scenario} PROPERTIES TIMEOUT 300 LABELS window)
endforeach()
