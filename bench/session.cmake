# Whole sessions over 127.0.0.1 at 1920x1080: frame rate, capture-to-picture latency and bit
# rate for JPEG tiles and H.264, with a small moving region and with a full-screen change.
if(TARGET jx_session_driver)
  jx_add_bench(session_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_bench.cpp DEPS jx_session_driver)
endif()
