# Session queue boundaries: folded video requests and merged pointer moves.
jx_add_fuzzer(session_queues_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_queues_fuzz.cpp DEPS jx_session jx_test_support)
