# Files and answers from outside the process: every file of the data folder through its loader,
# the game-streaming settings, the Tailscale client's status, HTTP answers and addresses, resume
# tokens, and what a peer sends inside a session beyond the body decoders.
jx_add_fuzzer(store_files SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_files_fuzz.cpp DEPS jx_connect)
jx_add_fuzzer(game_stream_settings SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/game_stream_settings_fuzz.cpp DEPS jx_services)
jx_add_fuzzer(http_answers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_answers_fuzz.cpp DEPS jx_services)
jx_add_fuzzer(resume_token SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/resume_token_fuzz.cpp DEPS jx_connect)
jx_add_fuzzer(session_peer_bytes SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_peer_bytes_fuzz.cpp DEPS jx_session)
