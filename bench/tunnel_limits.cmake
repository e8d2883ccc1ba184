# What the host's tunnels cost a hostile viewer's host: peak threads and descriptors under
# open-and-close churn toward a port that never answers, memory with 64 tunnels toward targets
# that take nothing, and the time to read a Tailscale status of a quarter million peers.
if(TARGET jx_test_session AND TARGET jx_services)
  jx_add_bench(tunnel_limits_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_limits_bench.cpp DEPS jx_test_session jx_services)
endif()
