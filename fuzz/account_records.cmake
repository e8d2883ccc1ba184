# The record readers and origin rules only: their two sources, without the services library.
jx_add_fuzzer(account_records
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/account_records_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/services/account/records.cpp
          ${PROJECT_SOURCE_DIR}/src/services/account/origin.cpp
  DEPS jx_proto CURL::libcurl)
