// Test fixtures only: faults of a session that the product never causes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rc_net/session.hpp"

namespace rc_net::test {

// The session's end as a peer that disappears (a killed process, a cut
// cable): the transport goes without a word to the other side, which learns
// of it only from the silence.
boost::asio::awaitable<void> vanish(Session& s);

}  // namespace rc_net::test
