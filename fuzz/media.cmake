# Media parsers of bytes from the network: the JPEG decoder, and the H.264 path (OpenH264 through
# our decoder wrapper, then I420 to RGBA).
jx_add_fuzzer(jpeg_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_decode_fuzz.cpp DEPS jx_media)
jx_add_fuzzer(h264_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/h264_decode_fuzz.cpp DEPS jx_media)
# Picture files for the QR code import: PNG, JPEG and BMP to grey, then the QR reader.
jx_add_fuzzer(picture_file_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/picture_file_fuzz.cpp DEPS jx_media)
# The QR code reader alone, on any grey picture: bounded in time, codes and bytes.
jx_add_fuzzer(qr_reader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qr_reader_fuzz.cpp DEPS jx_media)
