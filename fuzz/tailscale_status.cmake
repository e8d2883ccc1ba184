# The Tailscale client's status output, read within its depth and size limits.
jx_add_fuzzer(tailscale_status_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tailscale_status_fuzz.cpp DEPS jx_services)
