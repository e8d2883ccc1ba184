# Media parsers of bytes from the network: the JPEG decoder.
jx_add_fuzzer(jpeg_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_decode_fuzz.cpp DEPS jx_media)
