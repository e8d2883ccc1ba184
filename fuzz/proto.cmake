# Fuzz targets of the protocol library: the frame cutter, every body decoder, endpoint parsing.
jx_add_fuzzer(proto_frame_cutter SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_frame_cutter.cpp DEPS jx_proto)
jx_add_fuzzer(proto_bodies SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_bodies.cpp DEPS jx_proto)
jx_add_fuzzer(proto_endpoint SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_endpoint.cpp DEPS jx_proto)
jx_add_fuzzer(profile_text_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/profile_text_fuzz.cpp DEPS jx_proto)
