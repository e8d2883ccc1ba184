if(TARGET jx_signal)
  jx_add_fuzzer(signal_directory SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signal_directory_fuzz.cpp DEPS jx_signal PkgConfig::SODIUM)
endif()
