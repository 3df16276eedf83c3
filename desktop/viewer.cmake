# The native viewer: frame pump and JPEG hand-over, connect commands and the
# reconnect supervisor.
find_library(QL_TURBOJPEG_LIB turbojpeg REQUIRED)

add_library(ql_viewer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/frame_pump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/viewer_commands.cpp
)
target_link_libraries(ql_viewer PUBLIC quorlink_core rc_net rc_net_signal rc_codec PRIVATE ${QL_TURBOJPEG_LIB})

if(QL_BUILD_TESTS)
  # Connect commands and the reconnect supervisor against a real rc-signal on
  # loopback and real sessions, inside the test network.
  add_executable(ql_viewer_connect_tests ${CMAKE_CURRENT_LIST_DIR}/tests/viewer_connect_test.cpp)
  target_include_directories(ql_viewer_connect_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/rc-net/tests ${PROJECT_SOURCE_DIR}/server/tests ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(ql_viewer_connect_tests PRIVATE quorlink_commands rc_signal_server rc_codec GTest::gtest_main)
  # g++ 12 warns falsely about Asio's coroutine frame allocator.
  target_compile_options(ql_viewer_connect_tests PRIVATE -Wno-mismatched-new-delete)
  gtest_discover_tests(ql_viewer_connect_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120
    ENVIRONMENT "${QL_LSAN_GSTREAMER}")
endif()
