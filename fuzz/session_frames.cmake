# A session's peer speaking first: the handshake fed arbitrary frames on either side, and a host
# session fed arbitrary messages by its viewer. Both run over connections on 127.0.0.1.
if(TARGET jx_test_loopback)
  jx_add_fuzzer(handshake_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/handshake_frames_fuzz.cpp DEPS jx_session jx_test_loopback)
  jx_add_fuzzer(host_dispatch SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/host_dispatch_fuzz.cpp DEPS jx_session jx_test_loopback)
endif()
