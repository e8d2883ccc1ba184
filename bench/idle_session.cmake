# Two real programs with a still 1920x1080 session: the CPU of viewer and host and the frames each
# window draws per second (a plain program printing a table; see its header for how to run it).
if(TARGET jx_app)
  add_executable(idle_session_bench ${CMAKE_CURRENT_SOURCE_DIR}/idle_session_bench.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/app/program_under_x.cpp)
  target_include_directories(idle_session_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
  target_link_libraries(idle_session_bench PRIVATE jx_test_xvfb X11::X11 X11::Xtst X11::Xdamage)
  target_compile_definitions(idle_session_bench PRIVATE JX_PROGRAM_PATH="$<TARGET_FILE:chenglan>"
                                                        JX_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
  set_target_properties(idle_session_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(idle_session_bench chenglan)
endif()
