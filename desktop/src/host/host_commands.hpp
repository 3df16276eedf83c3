// The host's commands, callable directly by the harness and the tests.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <rc_net/error.hpp>
#include <rc_net/signal.hpp>

#include "app.hpp"

namespace quorlink_desktop {

// Manual pairing: the offer SDP; the pipeline waits for host_finish's answer.
boost::asio::awaitable<rc_net::Result<std::string>> host_start(AppHandle h);
// Applies the viewer's answer to the current session and completes once its
// data channel opened; a link that does not open within `open_limit` ends
// the session.
boost::asio::awaitable<rc_net::Result<void>> host_finish(AppHandle h, std::string answer,
                                                         std::chrono::milliseconds open_limit = std::chrono::seconds(30));
// Pairing by share code, raced against App.cancel; completes once the
// viewer's link is up, as host_finish does.
boost::asio::awaitable<rc_net::Result<void>> host_start_signal(AppHandle h, std::string code,
                                                               rc_net::signal::SignalTimings timings,
                                                               std::chrono::milliseconds open_limit = std::chrono::seconds(30));

}  // namespace quorlink_desktop
