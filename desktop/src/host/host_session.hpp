// The host's per-session pipeline: encode, capture and injection threads and
// the video-send, meta and viewer-request tasks of one rc_net::Session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <rc_net/incoming.hpp>

namespace rc_net {
class Session;
}

namespace quorlink_desktop {

// Starts the pipeline of `session` (installed and negotiated) on `ex` and
// returns at once. It runs while *host_gen equals its own generation.
void spawn_host_pumps_raw(boost::asio::any_io_executor ex, std::shared_ptr<std::atomic<std::uint64_t>> host_gen,
                          std::shared_ptr<std::atomic<std::uint32_t>> capture_height,
                          std::shared_ptr<rc_net::Session> session, rc_net::IncomingReceiver rx);

}  // namespace quorlink_desktop
