# JPEG: our encoder and decoder beside libjpeg-turbo on desktop, photo and noise pictures at 1080p.
# libjpeg-turbo's libjpeg interface takes our quantisation tables and the decoder's settings.
if(TARGET jx_media AND TARGET PkgConfig::TURBOJPEG)
  pkg_check_modules(LIBJPEG IMPORTED_TARGET libjpeg)
  if(TARGET PkgConfig::LIBJPEG)
    jx_add_bench(jpeg_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_bench.cpp
                 DEPS jx_media PkgConfig::TURBOJPEG PkgConfig::LIBJPEG)
    target_include_directories(jpeg_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  endif()
endif()
