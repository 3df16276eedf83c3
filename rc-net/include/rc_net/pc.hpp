// The peer connection factory and the stack-facing types it deals in.
//
// new_pc builds one WebRTC peer connection (a GStreamer webrtcbin pipeline)
// with the program's media and header-extension setup, the congestion-
// feedback recorder and, unless RC_PLAYOUT_DELAY is "off", the playout-delay
// stamp. Session::offer and Session::answer are its only callers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rc_net/error.hpp"

namespace rc_net {

// An ICE server in the stack's form (what signal::IceServer::to_rtc makes):
// URLs in the W3C forms "stun:host:port", "turn:host:port[?transport=..]",
// "turns:...", and the password credential for TURN.
struct RtcIceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

// A data channel of a session. Sends fail with a text while it is not open.
// Thread safe; never call it from a GStreamer callback.
class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual bool is_open() const = 0;
    virtual std::string label() const = 0;
    virtual Result<void> send_text(const std::string& text) = 0;
    virtual Result<void> send_binary(std::span<const std::uint8_t> bytes) = 0;
};

// What webrtcbin is told about ICE.
struct IcePlan {
    std::optional<std::string> stun_server;  // "stun://host:port" (webrtcbin takes one)
    std::vector<std::string> turn_servers;   // "turn(s)://user:pass@host:port[?..]", percent-escaped
    bool relay_only = false;
};

// RC_FORCE_RELAY is on for exactly "1" or "true" (value nullptr: unset).
bool force_relay_on(const char* value);

// Translates the ICE servers and the relay setting (value of RC_FORCE_RELAY,
// nullptr when unset). Fails on an entry webrtcbin cannot take: an unknown
// scheme, or a TURN URL without a username or credential. Writes the relay
// lines to standard error.
Result<IcePlan> plan_ice(const std::vector<RtcIceServer>& servers, const char* force_relay);

}  // namespace rc_net
