# One signal pool pass over fake links: draining, routing and the route table.
jx_add_bench(signal_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/signal_bench.cpp DEPS jx_signal jx_test_support)
