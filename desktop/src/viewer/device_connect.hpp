// The viewer's side of connecting to one of the user's own devices: the
// whole exchange answered by the core (connect_my_device), or the host's
// offer handed to the page for its own peer connection and the page's
// answer delivered back (connect_my_device_begin / _answer / _abort), and
// the page's redial of such a connect (redial_my_device).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <rc_net/error.hpp>
#include <rc_net/signal.hpp>

#include "app.hpp"
#include "command_table.hpp"

namespace quorlink_desktop {

// The host's offer and the ICE servers of an own-device connect, for the page:
// {"ice_servers":[{"urls":[…],"username"?,"credential"?}…],"offer":sdp}.
nlohmann::ordered_json device_offer_json(const std::vector<rc_net::signal::IceServer>& ice, const std::string& offer);

// "connect" to the target with the stored ticket, raced against App.cancel;
// keeps the pending connect in App.pending_device and the new ticket in
// App.device_ticket. Target and code are already trimmed.
boost::asio::awaitable<rc_net::Result<nlohmann::ordered_json>> begin_device_offer(AppHandle h, std::string target,
                                                                                   std::string totp,
                                                                                   rc_net::signal::SignalTimings t = {});

// The core answers the whole own-device connect and shows it natively.
boost::asio::awaitable<rc_net::Result<void>> connect_my_device(AppHandle h, std::string target, std::string totp,
                                                               rc_net::signal::SignalTimings t = {});

CommandList device_commands();

}  // namespace quorlink_desktop
