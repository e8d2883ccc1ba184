# Screen capture speed at 1920 × 1080 on a private Xvfb.
if(TARGET jx_platform AND TARGET jx_media)
  jx_add_bench(platform_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform_bench.cpp DEPS jx_platform jx_media jx_test_xvfb)
endif()
