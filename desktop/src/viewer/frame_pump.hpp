// The native viewer's pipeline for one session: the host's VP8 stream becomes
// JPEG pictures in App.frame_slot for take_frame.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <rc_net/incoming.hpp>

#include "app.hpp"

namespace rc_net {
class Session;
}

namespace quorlink_desktop {

// Starts the keyframe-request task, the decode thread and the link task of
// one viewer session on `ex` and returns at once.
void spawn_frame_pump(boost::asio::any_io_executor ex, std::shared_ptr<rc_net::Session> session,
                      rc_net::IncomingReceiver rx, std::shared_ptr<JpegFrameSlot> slot);

}  // namespace quorlink_desktop
