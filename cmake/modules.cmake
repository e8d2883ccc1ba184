# Helpers shared by the module folders.

# jx_add_module(NAME SOURCES... DEPS ...): a static library jx_NAME whose public
# include root is src/, so code includes "base/result.h", "proto/frame.h" and so on.
function(jx_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(jx_${name} STATIC ${ARG_SOURCES})
  target_include_directories(jx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(jx_${name} PUBLIC ${ARG_DEPS})
endfunction()

# jx_add_test(NAME SOURCES... DEPS ...): one GoogleTest binary, registered with ctest.
function(jx_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  # Every test process gets a home and data folder of its own (tests/support/private_home.cpp).
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/private_home.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} jx_test_support GTest::gtest_main GTest::gmock)
  # Every test process gets a network namespace of its own with only loopback, so tests that
  # bind the program's fixed ports (21118, 21119) can run side by side under `ctest -j`.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/in-netns)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# jx_add_bench(NAME SOURCES... DEPS ...): one Google Benchmark binary in build/bench/.
function(jx_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# jx_add_fuzzer(NAME SOURCE DEPS ...): one libFuzzer binary in build/fuzz/.
function(jx_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()

# jx_glob_module(NAME DEPS ...): a module library from every .cpp of the current folder and
# its subfolders. A folder without sources yet defines nothing.
function(jx_glob_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  if(srcs)
    jx_add_module(${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
  endif()
endfunction()

# jx_glob_test(NAME DEPS ...): one test binary from every .cpp of the current folder, built
# only once the libraries it needs exist.
function(jx_glob_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^jx_" AND NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  jx_add_test(${name} SOURCES ${srcs} DEPS ${ARG_DEPS})
endfunction()
