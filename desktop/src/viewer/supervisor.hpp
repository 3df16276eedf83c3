// The reconnect supervisor of a native viewer session reached by share code
// or own device: watches the session, and when it dies while still current,
// redials what App.reconnect names and installs the new session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <rc_net/error.hpp>
#include <rc_net/signal.hpp>

#include "app.hpp"

namespace quorlink_desktop {

// Pauses and deadlines of the supervisor; tests shorten them. A redial
// hands its schedule on to the supervisor of the session it installs.
struct SupervisorSchedule {
    std::chrono::milliseconds check_period{std::chrono::seconds(2)};
    // An open session that received no whole video frame while RTP arrived,
    // or nothing at all, for this long is a zombie (the host's heartbeat
    // comes every 5 s).
    std::chrono::milliseconds quiet_limit{std::chrono::seconds(12)};
    // Pause before attempt n is min(first_pause * 2^(n-1), max_pause).
    std::chrono::milliseconds first_pause{std::chrono::seconds(1)};
    std::chrono::milliseconds max_pause{std::chrono::seconds(30)};
    int attempts = 12;
    // A redial counts only once the new session's data channel opened.
    std::chrono::milliseconds open_wait{std::chrono::seconds(20)};
    rc_net::signal::SignalTimings signal{};
    // Sees every "[reconnect]" line after it was logged; tests listen here.
    std::function<void(std::string_view)> observe;
};

// The payload of "session-ended": why ("host-ended", "lost") and whether
// the link had been up.
nlohmann::ordered_json session_ended(std::string_view reason, bool connected);

// A native viewer session with nothing to redial it by (manual exchange):
// once it closes while still current, it leaves the slot and the page hears
// "session-ended". Detached; returns at once.
void spawn_viewer_end_watch(const AppHandle& app, std::shared_ptr<rc_net::Session> session);

// Starts the supervisor task of `session`, detached, and returns. A session
// the host ended is not redialled: the page hears "session-ended" instead.
void spawn_viewer_supervisor(const AppHandle& app, std::shared_ptr<rc_net::Session> session,
                             SupervisorSchedule schedule = {});

// How a redial that did not fail ended.
enum class RedialEnd {
    restored,    // the new session is current, with its pump and supervisor
    stopped,     // the user stopped meanwhile: the new session was closed
    superseded,  // another session became current meanwhile: the new one was closed
};

// One share-code redial replacing `dead` (the supervisor's session). The
// new session is installed only while App.reconnect is still set and
// App.session still holds `dead` or nothing. The error is the rendezvous's
// message.
boost::asio::awaitable<rc_net::Result<RedialEnd>> redial_code(AppHandle app, std::string code,
                                                               std::shared_ptr<rc_net::Session> dead,
                                                               SupervisorSchedule schedule = {});

// One own-device redial: "connect" with the stored ticket and the 2FA code of
// the first connect, answered here; "not signed in" without a session token.
// Its socket goes into App.device_ws only with its session; the new ticket
// is stored then, or when the attempt failed while redialling goes on.
boost::asio::awaitable<rc_net::Result<RedialEnd>> redial_device(AppHandle app, std::string target, std::string totp,
                                                                 std::shared_ptr<rc_net::Session> dead,
                                                                 SupervisorSchedule schedule = {});

}  // namespace quorlink_desktop
