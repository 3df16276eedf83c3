# The host's platform layer: frame sources (synthetic and X11 capture), the
# one-frame slot, the picture stamps, and input injection through XTest.
pkg_check_modules(QL_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xext xdamage xtst)
find_library(QL_YUV_LIB yuv REQUIRED)
find_library(QL_TURBOJPEG_LIB turbojpeg REQUIRED)

add_library(ql_host_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/host/capture/frame_slot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/capture/frame_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/capture/synth_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/capture/frame_stamp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/input_inject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/input_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/host_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/platform/x11_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/platform/x11_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/platform/x11_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/platform/keymap.cpp
)
target_include_directories(ql_host_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(ql_host_platform
  PUBLIC rc_net_async ql_thread_qos fmt::fmt Threads::Threads
  PRIVATE PkgConfig::QL_X11 ${QL_YUV_LIB} ${QL_TURBOJPEG_LIB})

if(QL_BUILD_TESTS)
  add_executable(ql_host_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/host_synth_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/host_capture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/host_input_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/input_queue_test.cpp
  )
  target_link_libraries(ql_host_tests PRIVATE ql_host_platform PkgConfig::QL_X11
    ql_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(ql_host_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS host TIMEOUT 120)
endif()

# The host's encode thread: pacing, scaling and conversion, VP8 encoding and
# the hand-over to the video-send task; and its rate control (rate/), which
# knows the loop only through host/rate/rate.hpp.
add_library(ql_host_encode STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/host/encode_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/capture/capture_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/capture/keyframe_need.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/capture/refine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/rate/caps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/rate/gcc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/rate/loss_rate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/rate/rate_control.cpp
)
target_link_libraries(ql_host_encode PUBLIC ql_host_platform rc_codec rc_net quorlink_core Boost::headers)

if(QL_BUILD_TESTS)
  add_executable(ql_host_encode_tests ${CMAKE_CURRENT_LIST_DIR}/tests/host_encode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/keyframe_need_test.cpp)
  target_link_libraries(ql_host_encode_tests PRIVATE ql_host_encode ql_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(ql_host_encode_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS host TIMEOUT 120)

  add_executable(ql_rate_control_tests ${CMAKE_CURRENT_LIST_DIR}/tests/rate_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/refine_test.cpp)
  target_link_libraries(ql_rate_control_tests PRIVATE ql_host_encode ql_test_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(ql_rate_control_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS host TIMEOUT 60)
endif()

# The host session pipeline and the host commands.
add_library(ql_host_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/host/host_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/host/host_commands.cpp
)
target_link_libraries(ql_host_session PUBLIC ql_host_encode rc_net_signal quorlink_core)
