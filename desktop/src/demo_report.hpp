// Per-second figures of an unattended run, for scripts/demo. On when
// RC_DEMO_REPORT is set (not empty); the viewer also saves its newest picture
// to the path in RC_DEMO_SNAPSHOT each second. Lines go to the log and stderr.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <rc_net/incoming.hpp>

#include "app.hpp"

namespace rc_net {
class Session;
}

namespace quorlink_desktop {

bool demo_report_on();

// Host: "[demo] host: ..." with the data-channel messages that came from the
// viewer and the picture-loss requests, each second until the session closes.
void spawn_demo_host_report(boost::asio::any_io_executor ex, std::shared_ptr<rc_net::Session> session);

// Viewer: installs App.incoming_tap, which relays each native viewer
// session's stream through a counter, and reports frames, kbps, the time
// from a frame's arrival to its JPEG in App.frame_slot and, from the host's
// clock stamp in the picture, from its capture to that JPEG, each second, for
// whichever session is current, until the viewer stopped for good. Call once,
// before the first session.
void spawn_demo_viewer_report(const AppHandle& h);

}  // namespace quorlink_desktop
