# Video: the frame encoder with small changes, our H.264 path against OpenH264 driven directly,
# and our colour conversions against libyuv's (libyuv is used by this benchmark only).
if(TARGET jx_media)
  find_library(JX_LIBYUV yuv)
  find_path(JX_LIBYUV_INCLUDE libyuv/convert.h)
  if(JX_LIBYUV AND JX_LIBYUV_INCLUDE)
    jx_add_bench(video_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_bench.cpp DEPS jx_media ${JX_LIBYUV})
    target_include_directories(video_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${JX_LIBYUV_INCLUDE})
  else()
    message(STATUS "libyuv not found (libyuv-dev): video_bench is not built")
  endif()
endif()
