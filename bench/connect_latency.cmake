# Two real programs connecting by address on loopback: the time from the viewer's click to the
# host's approval dialog, and from the host's approval to the first picture on the viewer (a
# plain program printing a table; see its header for how to run it).
jx_real_program_bench(connect_latency_bench connect_latency_bench.cpp)
