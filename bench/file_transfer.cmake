# File transfer over a loopback session beside a plain TCP copy of the same file.
if(TARGET jx_session)
  jx_add_bench(file_transfer_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_transfer_bench.cpp
            ${PROJECT_SOURCE_DIR}/tests/session/file_transfer_test_support.cpp
    DEPS jx_session jx_test_loopback)
  target_include_directories(file_transfer_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/session)
endif()
