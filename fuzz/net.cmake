# The receive thread's frame reader, checked against the frame cutter.
jx_add_fuzzer(net_frame_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_frame_reader_fuzz.cpp DEPS jx_net)
