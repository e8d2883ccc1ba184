jx_add_fuzzer(account_records SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/account_records_fuzz.cpp DEPS jx_services)
