# JPEG: our encoder and decoder beside libjpeg-turbo on a desktop-like and a busy 1080p picture.
if(TARGET jx_media)
  jx_add_bench(jpeg_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_bench.cpp DEPS jx_media PkgConfig::TURBOJPEG)
endif()
