# Connection manager parsers of outside bytes: LAN advert datagrams and data-port frame headers.
jx_add_fuzzer(lan_advert_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lan_advert_fuzz.cpp DEPS jx_connect)
# The LAN device list's cap and the per-source advert rate.
jx_add_fuzzer(lan_list_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lan_list_fuzz.cpp DEPS jx_connect jx_test_support)
