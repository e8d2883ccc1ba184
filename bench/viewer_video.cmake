# The viewer's picture assembly alone: decoding 1920x1080 H.264 pictures and laying them into the
# shared picture, for a small moving box and a full-screen change.
if(TARGET jx_session)
  jx_add_bench(viewer_video_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viewer_video_bench.cpp DEPS jx_session)
endif()
