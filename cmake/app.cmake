# The desktop app `vornitel`: GTK3 + WebKitGTK 4.1 shell, the page from ui/ compiled in
# (gzip, generated at build time), install rules and the .deb package.

pkg_check_modules(VORNITEL_GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(VORNITEL_SPDLOG REQUIRED IMPORTED_TARGET spdlog)
pkg_check_modules(VORNITEL_ZLIB REQUIRED IMPORTED_TARGET zlib)

set(VORNITEL_APP_ID "io.vornitel.Vornitel" CACHE STRING "Reverse-domain application identifier")
set(VORNITEL_AUTH_BASE "https://account.vornitel.io" CACHE STRING
  "Base address of the account service compiled into the page (https)")
if(NOT VORNITEL_AUTH_BASE MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/%-]*)?$")
  message(FATAL_ERROR "VORNITEL_AUTH_BASE must be a plain https base address, got '${VORNITEL_AUTH_BASE}'")
endif()
set(VORNITEL_UI_DIR ${PROJECT_SOURCE_DIR}/ui CACHE PATH "Folder of the page files compiled into the app")

# Host tool that gzips files into a C++ table.
add_executable(vornitel_embed src/shell/embed_files.cpp)
target_link_libraries(vornitel_embed PRIVATE PkgConfig::VORNITEL_ZLIB)
target_compile_options(vornitel_embed PRIVATE ${VORNITEL_WARNINGS})

# The page: index.html, styles.css and every module in ui/ (index.html loads app.js, which
# imports the rest; the page tests check that each module is reached). The folder is the one list.
file(GLOB _vornitel_page_modules CONFIGURE_DEPENDS RELATIVE ${VORNITEL_UI_DIR} ${VORNITEL_UI_DIR}/*.js)
set(_vornitel_page_files index.html styles.css ${_vornitel_page_modules})
set(_vornitel_page_args)
set(_vornitel_page_deps)
foreach(f IN LISTS _vornitel_page_files)
  list(APPEND _vornitel_page_args "${f}=${VORNITEL_UI_DIR}/${f}")
  list(APPEND _vornitel_page_deps "${VORNITEL_UI_DIR}/${f}")
endforeach()

# The chart library of the detail view: the npm package pinned in ui/package.json, installed by
# scripts/setup.sh (never kept in the repository), embedded like the page's own files and served
# as lightweight-charts.js. The page loads it only when the detail view first opens.
set(VORNITEL_CHARTS_DIR ${VORNITEL_UI_DIR}/node_modules/lightweight-charts CACHE PATH
  "Installed lightweight-charts npm package embedded into the page")
set(_vornitel_charts_js ${VORNITEL_CHARTS_DIR}/dist/lightweight-charts.standalone.production.js)
if(NOT EXISTS ${_vornitel_charts_js})
  message(FATAL_ERROR "The chart library is not installed (${_vornitel_charts_js}): "
    "run scripts/setup.sh, or 'npm ci' in ui/")
endif()
list(APPEND _vornitel_page_args "lightweight-charts.js=${_vornitel_charts_js}")
list(APPEND _vornitel_page_deps ${_vornitel_charts_js})
set(_vornitel_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${_vornitel_gen}/page_files_data.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_vornitel_gen}
  COMMAND vornitel_embed ${_vornitel_gen}/page_files_data.cpp PAGE_FILES ${_vornitel_page_args}
  DEPENDS vornitel_embed ${_vornitel_page_deps}
  COMMENT "Compressing the page files into the app"
  VERBATIM)
add_custom_command(
  OUTPUT ${_vornitel_gen}/icon_files_data.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_vornitel_gen}
  COMMAND vornitel_embed ${_vornitel_gen}/icon_files_data.cpp ICON_FILES
    "icon.png=${PROJECT_SOURCE_DIR}/icons/128x128.png"
  DEPENDS vornitel_embed ${PROJECT_SOURCE_DIR}/icons/128x128.png
  COMMENT "Compressing the window icon into the app"
  VERBATIM)

# The page's Content-Security-Policy, kept in one file that the page tests' server reads too.
set(_vornitel_csp_file ${VORNITEL_UI_DIR}/content-security-policy.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vornitel_csp_file})
file(READ ${_vornitel_csp_file} VORNITEL_CSP_TEMPLATE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/content_policy_template.h.in
  ${_vornitel_gen}/content_policy_template.h @ONLY)

# Everything of the shell that needs no toolkit: bridge glue, page server, address rule.
add_library(vornitel_shell_logic STATIC
  src/shell/bridge.cpp src/shell/page_files.cpp src/shell/auth_base.cpp
  src/shell/content_policy.cpp
  ${_vornitel_gen}/page_files_data.cpp ${_vornitel_gen}/icon_files_data.cpp)
target_include_directories(vornitel_shell_logic PRIVATE ${_vornitel_gen})
target_link_libraries(vornitel_shell_logic PUBLIC vornitel_core PkgConfig::VORNITEL_ZLIB)
target_compile_options(vornitel_shell_logic PRIVATE ${VORNITEL_WARNINGS})

add_executable(vornitel src/main.cpp src/shell/app.cpp src/shell/gtk_shell.cpp src/shell/logging.cpp)
target_link_libraries(vornitel PRIVATE vornitel_shell_logic PkgConfig::VORNITEL_GUI
  PkgConfig::VORNITEL_SPDLOG)
target_compile_definitions(vornitel PRIVATE
  G_LOG_DOMAIN="vornitel::shell"
  VORNITEL_AUTH_BASE="${VORNITEL_AUTH_BASE}"
  VORNITEL_VERSION="${PROJECT_VERSION}")
target_compile_options(vornitel PRIVATE ${VORNITEL_WARNINGS})

# Unit tests of the toolkit-free shell parts (the window itself is tested under Xvfb by
# tests/shell/run.sh).
if(VORNITEL_BUILD_TESTS)
  find_package(GTest QUIET)
  file(GLOB _vornitel_shell_tests CONFIGURE_DEPENDS tests/shell/*_test.cpp)
  if(GTest_FOUND AND _vornitel_shell_tests)
    add_executable(vornitel_shell_tests ${_vornitel_shell_tests})
    target_link_libraries(vornitel_shell_tests PRIVATE vornitel_shell_logic GTest::gtest
      GTest::gtest_main)
    add_test(NAME vornitel_shell_tests COMMAND vornitel_shell_tests)
  endif()
endif()

# ---- install: where a Linux desktop finds the program, its launcher and its icons ----
# (vornitel-cli installs itself beside it, see CMakeLists.txt)
include(GNUInstallDirs)
install(TARGETS vornitel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/vornitel.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications RENAME ${VORNITEL_APP_ID}.desktop)
install(FILES icons/32x32.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps
  RENAME ${VORNITEL_APP_ID}.png)
install(FILES icons/128x128.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps
  RENAME ${VORNITEL_APP_ID}.png)
# Licence texts of what is embedded into the page.
install(FILES packaging/THIRD_PARTY_NOTICES DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vornitel)
install(FILES ${VORNITEL_CHARTS_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vornitel
  RENAME LICENSE.lightweight-charts)
install(FILES icons/128x128@2x.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ${VORNITEL_APP_ID}.png)

# ---- .deb through CPack ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornitel)
set(CPACK_PACKAGE_VENDOR "Vornitel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vornitel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vornitel <maintainers@vornitel.io>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The page is Chinese with emoji; audio sinks for the alert tones.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "fonts-noto-cjk, fonts-noto-color-emoji, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-bad")
include(CPack)
