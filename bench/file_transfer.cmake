# File transfer over a loopback session beside a plain TCP copy of the same file.
if(TARGET jx_test_session)
  jx_add_bench(file_transfer_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_transfer_bench.cpp
    DEPS jx_session jx_test_session)
endif()
