# The NAT probe's readers of what a LAN gateway or a STUN server sends.
jx_add_fuzzer(nat_probe_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nat_probe_fuzz.cpp DEPS jx_signal)
