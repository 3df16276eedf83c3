// Test fixtures only: reach the GStreamer side of a session to add fault
// probes or inject RTCP. Not part of the product interface.
#pragma once

#include <span>

#include "rc_net/session.hpp"

struct _GstElement;

namespace rc_net::detail {

struct SessionShared;

struct SessionAccess {
    static _GstElement* webrtcbin(const Session& s);
    static Result<void> push_rtcp(const Session& s, std::span<const std::uint8_t> packet);
    // What the reassembly of the session's data channels holds, as charged.
    static std::size_t reasm_held(const Session& s);
    // Stands in for webrtcbin's connection state (a spell of "disconnected",
    // which webrtcbin itself hardly ever reports).
    static void set_link_up(const Session& s, bool up);
    static std::shared_ptr<SessionShared> shared(const Session& s);
};

}  // namespace rc_net::detail
