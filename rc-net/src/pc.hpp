// Internal: the connection factory behind Session::offer and Session::answer.
#pragma once

#include <memory>
#include <vector>

#include "gst_peer.hpp"
#include "rc_net/cc.hpp"
#include "rc_net/pc.hpp"
#include "rc_net/playout.hpp"

namespace rc_net {

struct PcParts {
    std::shared_ptr<gst::Peer> peer;
    std::shared_ptr<cc::FeedbackSink> sink;
    std::shared_ptr<cc::CcInterceptor> cc;
    // Null when playout delay is off.
    std::shared_ptr<playout::PlayoutDelayInterceptor> playout;
};

// Builds one peer connection. `hooks` are the caller's; the congestion
// recorder is added to them here (outgoing RTP and transport-wide feedback).
// Reads RC_FORCE_RELAY and RC_PLAYOUT_DELAY anew on every call. Blocking:
// call it off the asio threads.
Result<PcParts> new_pc(const std::vector<RtcIceServer>& ice_servers, gst::Role role, gst::Hooks hooks);

// Percent-escapes everything but RFC 3986 unreserved characters.
std::string percent_escape(std::string_view s);

}  // namespace rc_net
