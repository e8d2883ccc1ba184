# The provider window's answers to addresses chosen by web pages: the asset scheme and the
# navigation rule (which the provider window's own library holds, with GLib's URI parser).
pkg_check_modules(JX_FUZZ_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
jx_add_fuzzer(provider_window_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/provider_window_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/services/provider_window_navigation.cpp
  DEPS jx_services PkgConfig::JX_FUZZ_GLIB)
