# Two real programs with a still 1920x1080 session: the CPU of viewer and host and the frames each
# window draws per second (a plain program printing a table; see its header for how to run it).
jx_real_program_bench(idle_session_bench idle_session_bench.cpp)
