# Helpers shared by the module folders.

# jx_add_module(NAME SOURCES... DEPS ...): a static library jx_NAME whose public
# include root is src/, so code includes "base/result.h", "proto/frame.h" and so on.
function(jx_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(jx_${name} STATIC ${ARG_SOURCES})
  target_include_directories(jx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(JX_MODULE_UNITY)
    set_target_properties(jx_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${JX_MODULE_UNITY_BATCH}
                          UNITY_BUILD_CODE_AFTER_INCLUDE "${JX_TEST_UNITY_AFTER_FILE}")
    # A batch includes its files, so GCC takes a class defined in one of them for a header's and
    # warns when a member's type is file-local, a warning that holds for headers only.
    target_compile_options(jx_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(jx_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Test binaries compile their files in batches, one translation unit per few files: the headers
# the files share are then parsed, and their inline code generated, once per batch instead of
# once per file. The files of one binary therefore give their helpers distinct names (a file's
# anonymous namespace is shared with the rest of its batch). A batch of 16 files takes about
# 1.3 GB to compile; a binary's files are spread evenly over as few batches as that allows (17
# files: 9 and 8, not 16 and 1). JX_TEST_UNITY=OFF compiles each file on its own.
option(JX_TEST_UNITY "Compile each test binary's files in batches" ON)
set(JX_TEST_UNITY_BATCH 16 CACHE STRING "Most test files per batch when JX_TEST_UNITY is on")
# Xlib's headers define macros that hide names of ours (Status, CursorShape): a test file that
# includes them must not leave them to the next file of its batch. Status becomes a type of the
# global namespace, which the X headers that a later file includes still need.
set(JX_TEST_UNITY_AFTER_FILE [[
#ifdef Status
#undef Status
typedef int Status;
#endif
#undef CursorShape
]])
# They also define None and Bool, which hide names of GoogleTest's: a batch parses GoogleTest
# before anything else, whichever file comes first in it.
set(JX_TEST_UNITY_BEFORE_FILE [[
#include <gtest/gtest.h>
]])

# The modules' own files may compile in batches too (JX_MODULE_UNITY): a batch parses the headers
# its files share once, which halves the time a tree takes to build from scratch (scripts/build
# turns it on for every tree it makes); a change to one file then recompiles its batch.
option(JX_MODULE_UNITY "Compile each module's files in batches" OFF)
set(JX_MODULE_UNITY_BATCH 8 CACHE STRING "Most module files per batch when JX_MODULE_UNITY is on")

# jx_add_test(NAME SOURCES... DEPS ... [TEST_PROPERTIES ...] [COMPUTE_BOUND]): one GoogleTest
# binary, registered with ctest. Its tests carry the label of their module (the binary's name
# without "_test"), so that `ctest -L` can pick modules; TEST_PROPERTIES are further ctest
# properties of each test. COMPUTE_BOUND marks tests that spend their time in their own code
# (reference results computed for whole tables of inputs).
function(jx_add_test name)
  cmake_parse_arguments(ARG "COMPUTE_BOUND" "" "SOURCES;DEPS;TEST_PROPERTIES" ${ARGN})
  # Every test process gets a home and data folder of its own (tests/support/private_home.cpp).
  set(private_home ${PROJECT_SOURCE_DIR}/tests/support/private_home.cpp)
  add_executable(${name} ${ARG_SOURCES} ${private_home})
  set_source_files_properties(${private_home} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(JX_TEST_UNITY)
    list(LENGTH ARG_SOURCES files)
    math(EXPR batches "(${files} + ${JX_TEST_UNITY_BATCH} - 1) / ${JX_TEST_UNITY_BATCH}")
    math(EXPR batch_size "(${files} + ${batches} - 1) / ${batches}")
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${batch_size}
                          UNITY_BUILD_CODE_BEFORE_INCLUDE "${JX_TEST_UNITY_BEFORE_FILE}"
                          UNITY_BUILD_CODE_AFTER_INCLUDE "${JX_TEST_UNITY_AFTER_FILE}")
  endif()
  # The tests' own code builds at -O1, a third faster than at -O2; the tests spend their time in
  # the libraries under test, which keep the product's flags. Under the sanitizers it builds at
  # -O0: clang then takes 40 % less time on a batch than at -O1. Compute-bound tests keep -O1
  # there too: the media tests' reference tables run three times faster, for 15 s more compiling.
  if(JX_SANITIZE AND NOT ARG_COMPUTE_BOUND)
    target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  else()
    target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} jx_test_support GTest::gtest_main GTest::gmock)
  # Every test process gets a network namespace of its own with only loopback, so tests that
  # bind the program's fixed ports (21118, 21119) can run side by side under `ctest -j`.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/in-netns)
  # Mesa's software renderer, which draws the windows of the programs that tests start under
  # Xvfb, draws in one worker thread: a thread per core spent more time handing work over than
  # drawing while other tests ran beside it.
  string(REGEX REPLACE "_test$" "" label ${name})
  set(timeout 300)
  if(JX_SANITIZE)
    math(EXPR timeout "${timeout} * ${JX_TEST_WAIT_SCALE}")
  endif()
  # scripts/test builds the sanitizer tree at the lowest priority beside the running suite: a
  # test list taken at build time then ran at that priority too, and on a busy machine a listing
  # of a fraction of a second waited past the discovery limit for a core (83 s beside twelve busy
  # processes on two cores). There the list is taken when ctest starts, at ctest's priority.
  set(discovery_mode POST_BUILD)
  if(JX_SANITIZE)
    set(discovery_mode PRE_TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${discovery_mode}
                       PROPERTIES TIMEOUT ${timeout} LABELS ${label} ENVIRONMENT LP_NUM_THREADS=1 ${ARG_TEST_PROPERTIES})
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

# jx_glob_test(NAME DEPS ... [TEST_PROPERTIES ...] [COMPUTE_BOUND]): one test binary from every .cpp of the
# current folder, built only once the libraries it needs exist.
function(jx_glob_test name)
  cmake_parse_arguments(ARG "COMPUTE_BOUND" "" "DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^jx_" AND NOT TARGET ${dep})
      return()
    endif()
  endforeach()
  set(compute_bound "")
  if(ARG_COMPUTE_BOUND)
    set(compute_bound COMPUTE_BOUND)
  endif()
  jx_add_test(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} TEST_PROPERTIES ${ARG_TEST_PROPERTIES} ${compute_bound})
endfunction()
