// The signaling messages spoken with rc-signal: one JSON object per
// WebSocket text frame, tagged by "type". Plain data and their JSON form;
// nothing here knows sockets or the WebRTC stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rc_net/error.hpp"

namespace rc_net::signal {

// One entry of the server's ICE-server list; JSON members are those of the
// W3C RTCIceServer dictionary so the page can pass the list on unchanged.
struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    bool operator==(const IceServer&) const = default;
};

// One signaling message: a JSON object in one text frame, tagged by "type".
struct Msg {
    struct Hello {
        std::string role;
        std::string code;
        bool operator==(const Hello&) const = default;
    };
    struct Config {
        std::vector<IceServer> ice_servers;
        bool operator==(const Config&) const = default;
    };
    struct PeerJoined {
        bool operator==(const PeerJoined&) const = default;
    };
    struct Offer {
        std::string sdp;
        bool operator==(const Offer&) const = default;
    };
    struct Answer {
        std::string sdp;
        bool operator==(const Answer&) const = default;
    };
    struct Error {
        std::string reason;
        bool operator==(const Error&) const = default;
    };
    struct Register {
        std::string session;
        std::string device;
        bool operator==(const Register&) const = default;
    };
    struct Registered {
        std::string device_id;
        bool operator==(const Registered&) const = default;
    };
    struct Connect {
        std::string session;
        std::string device;
        std::string target;
        std::string totp;
        std::optional<std::string> ticket;
        bool operator==(const Connect&) const = default;
    };
    struct IncomingConnect {
        std::string request_id;
        std::string from;
        bool operator==(const IncomingConnect&) const = default;
    };
    struct Consent {
        std::string request_id;
        bool allow = false;
        bool operator==(const Consent&) const = default;
    };
    struct ConnectResult {
        bool ok = false;
        std::string reason;
        std::optional<std::string> ticket;
        bool operator==(const ConnectResult&) const = default;
    };

    using Variant = std::variant<Hello, Config, PeerJoined, Offer, Answer, Error, Register, Registered,
                                 Connect, IncomingConnect, Consent, ConnectResult>;
    Variant v;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, Msg>)
    Msg(T&& x) : v(std::forward<T>(x)) {}

    template <class T>
    const T* get_if() const { return std::get_if<T>(&v); }
    template <class T>
    T* get_if() { return std::get_if<T>(&v); }
    std::string_view type() const;
    bool operator==(const Msg&) const = default;
};

// Compact JSON, members in declaration order. Never fails.
std::string encode(const Msg& m);
// Strict reading: "type" exactly once and one of the twelve tags, every field
// present once with its JSON type, unknown members ignored, nothing after the
// object. The error is the reader's description of the fault.
Result<Msg> decode(std::string_view text);

}  // namespace rc_net::signal
