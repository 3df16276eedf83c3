// Presence: while this host is available, one presence connection at a time
// to the signaling server (registered under the session token and this
// machine's name, reconnecting after 1, 2, 4 … 60 s), and the host-event
// loop that accepts the account's own devices by itself and hands each
// negotiated session to the host pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <rc_net/error.hpp>
#include <rc_net/signal.hpp>

#include "app.hpp"
#include "command_table.hpp"

namespace quorlink_desktop {

// What App.presence_tx holds while the host advertises: the sending side of
// the presence command channel, the only one; its release ends the channel.
struct PresenceTx {
    rc_net::signal::HostCmdTx tx;
};

// Starts advertising; at once when presence already runs. Fails with the
// screen-capture refusal or "sign in and complete 2FA first".
boost::asio::awaitable<rc_net::Result<void>> presence_start(AppHandle h);
// Takes App.presence_tx and tells the presence task to stop; never fails.
boost::asio::awaitable<void> presence_stop(App& app);
// Answers one connect request by hand; "presence channel is not active"
// when presence ended under the call. Without presence it does nothing.
boost::asio::awaitable<rc_net::Result<void>> consent_respond(App& app, std::string request_id, bool allow);

CommandList presence_commands();

// The presence task's back-off: the pause after a connection that lived
// `lived` when `planned` was due (a long one starts again at 1 s), and the
// pause planned after it (twice as long, at most 60 s).
struct PresenceDelay {
    std::chrono::seconds now, next;
};
PresenceDelay presence_delay(std::chrono::seconds planned, std::chrono::steady_clock::duration lived);

// Waits `d`, cut short by a command: false when presence must end (a stop,
// or the command channel closed); a consent is dropped and ends the wait.
boost::asio::awaitable<bool> presence_back_off(rc_net::signal::HostCmdRx& commands, std::chrono::seconds d);

// Acts on what the presence connection reports until its channel ends:
// accepts every connect request, hands each session to the host pipeline
// and ends a session whose viewer has gone.
boost::asio::awaitable<void> host_event_loop(AppHandle h, std::shared_ptr<std::atomic<std::uint64_t>> host_gen,
                                             std::shared_ptr<std::atomic<std::uint32_t>> capture_height,
                                             rc_net::signal::HostEventRx events);

}  // namespace quorlink_desktop
