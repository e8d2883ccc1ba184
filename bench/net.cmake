# Sealing beside raw libsodium, and sealed transport throughput beside a socket pair that seals and opens with raw libsodium.
jx_add_bench(net_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_bench.cpp DEPS jx_net jx_test_loopback PkgConfig::SODIUM)
