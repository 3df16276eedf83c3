// The reconnect supervisor of a native viewer session reached by share code.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <rc_net/signal.hpp>

#include "app.hpp"

namespace quorlink_desktop {

// Pauses and deadlines of the supervisor; tests shorten them.
struct SupervisorSchedule {
    std::chrono::milliseconds check_period{std::chrono::seconds(2)};
    std::chrono::milliseconds quiet_limit{std::chrono::seconds(12)};
    // Pause before attempt n is min(first_pause * 2^(n-1), max_pause).
    std::chrono::milliseconds first_pause{std::chrono::seconds(1)};
    std::chrono::milliseconds max_pause{std::chrono::seconds(30)};
    int attempts = 12;
    rc_net::signal::SignalTimings signal{};
};

// Starts the supervisor task of `session`, detached, and returns.
void spawn_viewer_supervisor(const AppHandle& app, std::shared_ptr<rc_net::Session> session,
                             SupervisorSchedule schedule = {});

}  // namespace quorlink_desktop
