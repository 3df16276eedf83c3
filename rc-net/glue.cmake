# GStreamer glue of rc_net: webrtcbin peer connections and the session.
pkg_check_modules(RC_NET_GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-rtp-1.0 gstreamer-sdp-1.0
  gstreamer-webrtc-1.0 gstreamer-webrtc-nice-1.0 gstreamer-sctp-1.0 nice)
target_sources(rc_net PRIVATE
  src/gst_peer.cpp
  src/gst_peer_channel.cpp
  src/gst_peer_ice.cpp
  src/gst_peer_send.cpp
  src/gst_peer_stats.cpp
  src/pc.cpp
  src/session.cpp
)
target_link_libraries(rc_net PUBLIC PkgConfig::RC_NET_GST)

if(QL_BUILD_TESTS)
  # The entry point of every session test binary, compiled once.
  add_library(rc_net_session_main OBJECT tests/session_main.cpp)
  target_link_libraries(rc_net_session_main PUBLIC ql_session_taps rc_net rc_codec ql_test_support GTest::gtest)
  target_compile_definitions(rc_net_session_main PRIVATE QL_NETNS_RUN="${PROJECT_SOURCE_DIR}/scripts/netns-run")

  function(rc_net_session_test name)
    add_executable(${name} tests/${name}.cpp)
    target_link_libraries(${name} PRIVATE rc_net_session_main rc_net rc_codec GTest::gtest)
    # GLib/GStreamer keep process-lifetime allocations that LeakSanitizer
    # would report; see the suppressions file. Tests that set their own
    # environment are nosan ones.
    if("ENVIRONMENT" IN_LIST ARGN)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${ARGN})
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${ARGN}
        ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan-gstreamer.supp:print_suppressions=0")
    endif()
  endfunction()
  rc_net_session_test(session_basic_test TIMEOUT 120)
  rc_net_session_test(session_keyframe_test TIMEOUT 120)
  target_include_directories(session_keyframe_test PRIVATE src)
  rc_net_session_test(session_media_test TIMEOUT 180)
  # COST: the long waits start first and overlap the short tests.
  rc_net_session_test(session_death_test TIMEOUT 120 COST 30)
  rc_net_session_test(session_bounds_test TIMEOUT 120)
  rc_net_session_test(session_lifetime_test TIMEOUT 180)
  # It feeds the session's backlog straight, as the GStreamer threads do.
  target_include_directories(session_bounds_test PRIVATE src)
  # Its loss and blackouts are nftables rules: each test in a namespace of its own.
  rc_net_session_test(session_impair_test TIMEOUT 240 COST 25 ENVIRONMENT_MODIFICATION QL_OWN_NETNS=set:1)
endif()
if(QL_BUILD_TESTS AND QL_NOSAN_TESTS)
  rc_net_session_test(session_turn_test TIMEOUT 120 LABELS nosan)
  rc_net_session_test(session_browser_test TIMEOUT 120 LABELS nosan ${QL_ONE_CORE}
                      ENVIRONMENT "NODE_PATH=${CMAKE_SOURCE_DIR}/node_modules")
  target_compile_definitions(session_browser_test PRIVATE
    RC_BROWSER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/interop.js")
  ql_nosan_needs(session_turn_test session_browser_test)
endif()
