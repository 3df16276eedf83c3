# Signaling (rc_net::signal), in three layers: the messages, the sockets and
# the client flows. Only the flows need the WebRTC stack (rc_net); rc-signal
# links the first two.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# The JSON messages (rc_net/signal_msg.hpp).
add_library(rc_net_signal_msg STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/signal_msg.cpp
)
target_include_directories(rc_net_signal_msg PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(rc_net_signal_msg PUBLIC fmt::fmt PRIVATE nlohmann_json::nlohmann_json)

# WebSocket over plain TCP or TLS, and the client's socket (rc_net/any_stream.hpp,
# rc_net/ws_stream.hpp, rc_net/signal_ws.hpp).
add_library(rc_net_signal_ws STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/any_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ws_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/signal_ws.cpp
)
target_include_directories(rc_net_signal_ws PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(rc_net_signal_ws
  PUBLIC rc_net_signal_msg fmt::fmt Threads::Threads Boost::headers OpenSSL::SSL OpenSSL::Crypto
  PRIVATE Boost::url nlohmann_json::nlohmann_json)

# The client flows over the program's peer session (rc_net/signal.hpp).
add_library(rc_net_signal STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/signal_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/signal_flows.cpp
)
target_include_directories(rc_net_signal PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(rc_net_signal PUBLIC rc_net_signal_ws fmt::fmt Threads::Threads Boost::headers)

if(QL_BUILD_TESTS)
  add_executable(rc_net_signal_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/signal_msg_test.cpp
  )
  target_link_libraries(rc_net_signal_tests PRIVATE rc_net_signal ql_test_support GTest::gtest_main)
  gtest_discover_tests(rc_net_signal_tests DISCOVERY_TIMEOUT 30)

  # The flows against rc-signal in-process and real peer sessions.
  add_executable(rc_net_signal_flow_tests
    ${CMAKE_CURRENT_LIST_DIR}/tests/signal_flows_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/signal_tls_test.cpp
  )
  # src: the flows are also run over a stand-in session (signal_flows.hpp).
  target_include_directories(rc_net_signal_flow_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests
    ${CMAKE_CURRENT_LIST_DIR}/src)
  target_link_libraries(rc_net_signal_flow_tests PRIVATE rc_net_signal rc_signal_test_support ql_session_fixture
    GTest::gtest_main)
  # g++ 12 warns falsely about freeing a std::string inside an inlined std::expected.
  target_compile_options(rc_net_signal_flow_tests PRIVATE -Wno-free-nonheap-object)
  # Real sessions: GLib/GStreamer keep process-lifetime allocations (see the suppressions).
  gtest_discover_tests(rc_net_signal_flow_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tests/lsan-gstreamer.supp:print_suppressions=0")

  # The name lookup under the connect bound; it silences the name servers,
  # so it runs in a namespace of its own.
  add_executable(rc_net_signal_dns_tests ${CMAKE_CURRENT_LIST_DIR}/tests/signal_dns_test.cpp)
  target_link_libraries(rc_net_signal_dns_tests PRIVATE rc_net_signal_ws ql_test_support GTest::gtest)
  target_compile_definitions(rc_net_signal_dns_tests PRIVATE
    QL_NETNS_RUN="${PROJECT_SOURCE_DIR}/scripts/netns-run")
  gtest_discover_tests(rc_net_signal_dns_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60
    ENVIRONMENT_MODIFICATION QL_OWN_NETNS=set:1)
endif()
