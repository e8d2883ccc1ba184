jx_add_fuzzer(store_parsers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_parsers.cpp DEPS jx_store)
