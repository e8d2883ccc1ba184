jx_add_bench(proto_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_bench.cpp DEPS jx_proto)
