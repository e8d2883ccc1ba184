# Session queue boundaries: folded video requests and merged pointer moves.
jx_add_fuzzer(session_queues_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_queues_fuzz.cpp DEPS jx_session jx_test_support)
# The files a peer sends: offers, chunks and session ends in any order.
jx_add_fuzzer(incoming_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/incoming_files_fuzz.cpp DEPS jx_session)
