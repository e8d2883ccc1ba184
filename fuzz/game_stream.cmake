# Game streaming: Sunshine's /serverinfo documents and the tunnel's packet acceptance.
jx_add_fuzzer(serverinfo_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serverinfo_fuzz.cpp DEPS jx_services)
jx_add_fuzzer(stream_packet_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_packet_fuzz.cpp DEPS jx_session)
