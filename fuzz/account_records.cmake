# The record readers and origin rules only: their sources and libcurl's loader, without the
# services library.
jx_add_fuzzer(account_records
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/account_records_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/src/services/account/records.cpp
          ${PROJECT_SOURCE_DIR}/src/services/account/origin.cpp
          ${PROJECT_SOURCE_DIR}/src/net/curl_library.cpp
  DEPS jx_proto)
target_include_directories(account_records PRIVATE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
