# Base module: the escaping of outside text, and the bounds of a channel.
jx_add_fuzzer(peer_text_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/peer_text_fuzz.cpp DEPS jx_base)
jx_add_fuzzer(channel_bounds_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel_bounds_fuzz.cpp DEPS jx_base)
