# The game-stream tunnel through a sealed session inside one process: datagrams delivered per
# second, loss and p99 delay of a paced 20 Mbit/s video stream (with audio and input beside)
# and of an unpaced one, and TCP throughput on 48010.
if(TARGET jx_test_session)
  jx_add_bench(stream_tunnel_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_tunnel_bench.cpp DEPS jx_test_session)
endif()
