// Presence: advertising this host to the account's other devices while it is
// available, and accepting their connect requests by itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <rc_net/error.hpp>
#include <rc_net/signal.hpp>

#include "app.hpp"

namespace quorlink_desktop {

// What App.presence_tx holds while the host advertises: the sending side of
// the presence command channel.
struct PresenceTx {
    rc_net::signal::HostCmdTx tx;
};

// Starts advertising; at once when presence already runs. Fails with the
// screen-capture refusal or "sign in and complete 2FA first".
boost::asio::awaitable<rc_net::Result<void>> presence_start(AppHandle h);
// Takes App.presence_tx and tells the presence task to stop; never fails.
boost::asio::awaitable<void> presence_stop(App& app);

}  // namespace quorlink_desktop
