# Per-stage times of a picture's way to the viewer's screen through the real window loop (a plain
# program printing a table; see its header for how to run it).
if(TARGET jx_app AND TARGET jx_test_session)
  add_executable(viewer_path_bench ${CMAKE_CURRENT_SOURCE_DIR}/viewer_path_bench.cpp)
  target_link_libraries(viewer_path_bench PRIVATE jx_app jx_test_session jx_test_xvfb X11::X11)
  set_target_properties(viewer_path_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
