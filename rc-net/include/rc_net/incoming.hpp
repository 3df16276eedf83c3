// What a session hands to the application, and the bounded channel that
// carries it (rc_net/channel.hpp): at most 256 values wait for the
// application; the session's producers post, so a value that finds the
// channel full waits behind the others (up to incoming_overflow more)
// instead of stopping a GStreamer thread. The queued values hold at most
// incoming_max_bytes together. What finds even that full: a video frame is
// dropped and counted, an input message or a binary message closes the
// session (an application that stopped reading) rather than being lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "rc_net/channel.hpp"
#include "rc_net/messages.hpp"

namespace rc_net {

struct Incoming {
    struct Input {  // a decoded data-channel text message
        InputMsg msg;
        bool operator==(const Input&) const = default;
    };
    struct Blob {  // one reassembled binary data-channel message
        std::vector<std::uint8_t> bytes;
        bool operator==(const Blob&) const = default;
    };
    struct Frame {  // one assembled VP8 frame of the remote video track
        std::vector<std::uint8_t> bytes;
        bool operator==(const Frame&) const = default;
    };

    using Value = std::variant<Input, Blob, Frame>;
    Value value;

    Incoming() : value(Blob{}) {}
    template <class T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Incoming>)
    Incoming(T&& v) : value(std::forward<T>(v)) {}

    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const { return std::get_if<T>(&value); }
    template <class T> T* get_if() { return std::get_if<T>(&value); }

    bool operator==(const Incoming&) const = default;
};

inline constexpr std::size_t incoming_capacity = 256;
inline constexpr std::size_t incoming_overflow = 4096;
inline constexpr std::size_t incoming_max_bytes = std::size_t{64} << 20;

// What a queued value holds, about.
inline std::size_t weight_of(const Incoming& v) {
    if (auto* f = v.get_if<Incoming::Frame>()) return f->bytes.size();
    if (auto* b = v.get_if<Incoming::Blob>()) return b->bytes.size();
    if (auto* i = v.get_if<Incoming::Input>())
        if (auto* t = i->msg.get_if<InputMsg::Text>()) return sizeof(Incoming) + t->s.size();
    return sizeof(Incoming);
}

using IncomingSender = Sender<Incoming>;
using IncomingReceiver = Receiver<Incoming>;
using IncomingPair = ChannelEnds<Incoming>;

inline IncomingPair make_incoming() {
    return make_channel<Incoming>(incoming_capacity, incoming_overflow, incoming_max_bytes, weight_of);
}

}  // namespace rc_net
