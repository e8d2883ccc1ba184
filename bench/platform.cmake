# Screen capture speed at 1920 × 1080 on a private Xvfb.
if(TARGET jx_platform)
  jx_add_bench(platform_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform_bench.cpp ${PROJECT_SOURCE_DIR}/tests/platform/xvfb_server.cpp
    DEPS jx_platform)
  target_include_directories(platform_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform)
endif()
