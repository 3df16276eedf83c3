// Presence: while this host is available, one presence connection at a time
// to the signaling server (registered under the session token and this
// machine's name, reconnecting after 1, 2, 4 … 60 s), and the host-event
// loop that accepts the account's own devices by itself and hands each
// negotiated session to the host pipeline.
#pragma once

#include <chrono>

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

}  // namespace quorlink_desktop
