# Video encoding: the frame encoder with small changes and H.264 frame rates.
if(TARGET jx_media)
  jx_add_bench(video_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_bench.cpp DEPS jx_media)
  target_include_directories(video_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
