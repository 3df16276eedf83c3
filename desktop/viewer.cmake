# The native viewer: frame pump and JPEG hand-over, connect commands and the
# reconnect supervisor.
find_library(QL_TURBOJPEG_LIB turbojpeg REQUIRED)

add_library(ql_viewer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/jpegctl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/frame_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/decode_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/link_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/frame_pump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/viewer_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/device_commands.cpp
)
target_link_libraries(ql_viewer PUBLIC quorlink_core rc_net rc_net_signal rc_codec
  PRIVATE ql_thread_qos ${QL_TURBOJPEG_LIB})

if(QL_BUILD_TESTS)
  # The pump's pieces, and the pump over real sessions in the test network.
  add_executable(ql_viewer_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/viewer_jpeg_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/frame_pump_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/frame_stamp_test.cpp
  )
  target_link_libraries(ql_viewer_tests PRIVATE quorlink_commands ql_viewer ql_host_platform ${QL_TURBOJPEG_LIB}
    ql_session_fixture GTest::gtest_main)
  gtest_discover_tests(ql_viewer_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120
    ENVIRONMENT "${QL_LSAN_GSTREAMER}")

  # Connect commands and the reconnect supervisor against a real rc-signal on
  # loopback and real sessions, inside the test network.
  add_executable(ql_viewer_connect_tests ${CMAKE_CURRENT_LIST_DIR}/tests/viewer_connect_test.cpp)
  target_include_directories(ql_viewer_connect_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(ql_viewer_connect_tests PRIVATE quorlink_commands rc_signal_test_support ql_session_taps
    GTest::gtest_main)
  gtest_discover_tests(ql_viewer_connect_tests DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 COST 10
    ENVIRONMENT "${QL_LSAN_GSTREAMER}")
endif()
