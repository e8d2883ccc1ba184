# Session parsers of outside bytes: stream packets, candidate addresses, video settings files.
jx_add_fuzzer(session_handshake_parsers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_handshake_parsers.cpp DEPS jx_session)
