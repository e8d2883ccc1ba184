# The provider window's answers to addresses chosen by web pages: the asset scheme and the
# navigation rule.
jx_add_fuzzer(provider_window_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/provider_window_fuzz.cpp DEPS jx_services)
