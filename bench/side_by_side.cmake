# The side-by-side benchmark of the whole program against x11vnc and TigerVNC (see
# bench/side_by_side/run). A plain program, not a Google Benchmark: it starts X servers, the
# real program and the VNC programs, and measures them from outside.
if(TARGET jx_test_xvfb AND TARGET jx_app)
  add_executable(side_by_side
    ${CMAKE_CURRENT_SOURCE_DIR}/side_by_side/main.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/side_by_side/memory_map.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/side_by_side/pairs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/side_by_side/photo_zoom.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/side_by_side/processes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/side_by_side/scenes.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/side_by_side/screen_probe.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/side_by_side/tcp_tap.cpp
    ${PROJECT_SOURCE_DIR}/tests/app/program_under_x.cpp)
  target_include_directories(side_by_side PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(side_by_side PRIVATE jx_test_xvfb X11::X11 X11::Xext X11::Xtst)
  target_compile_definitions(side_by_side PRIVATE JX_PROGRAM_PATH="$<TARGET_FILE:chenglan>"
                                                  JX_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
  add_dependencies(side_by_side chenglan)
  set_target_properties(side_by_side PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
