# The native viewer: frame pump and JPEG hand-over, connect commands and the
# reconnect supervisor.
find_library(QL_TURBOJPEG_LIB turbojpeg REQUIRED)

add_library(ql_viewer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/frame_pump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/viewer/viewer_commands.cpp
)
target_link_libraries(ql_viewer PUBLIC quorlink_core rc_net rc_net_signal rc_codec PRIVATE ${QL_TURBOJPEG_LIB})
