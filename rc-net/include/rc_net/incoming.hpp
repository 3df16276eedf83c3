// What a session hands to the application, and the bounded channel that
// carries it.
//
// The channel holds at most 256 values. It has any number of sending ends
// (IncomingSender, copyable; the data-channel handlers and the video receive
// each hold one) and one receiving end (IncomingReceiver, move-only):
//  - when the last sending end is released, the receiver still gets every
//    value already queued and then the end of the stream;
//  - when the receiving end is released, every later send reports `closed`
//    and a send waiting for room is woken with `closed`.
// try_send never blocks and may be called from GStreamer streaming threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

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

// The underlying channel. The end of the stream travels in it as one value
// with error boost::asio::error::eof; use IncomingReceiver::receive rather
// than reading the channel directly.
using IncomingChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Incoming)>;

namespace detail {
struct IncomingShared;
struct IncomingSenders;
}  // namespace detail

struct IncomingPair;
IncomingPair make_incoming(boost::asio::any_io_executor ex);

enum class SendOutcome {
    sent,    // queued (or handed straight to a waiting receiver)
    full,    // 256 values wait already; nothing was queued
    closed,  // the receiving end is gone; the value was discarded
};

class IncomingSender {
public:
    IncomingSender() = default;  // an end that is connected to nothing: sends report closed

    // Non-blocking; never waits. Safe from any thread. The value is moved
    // from only when the outcome is `sent`: after `full` the caller still
    // holds it and may queue it itself.
    SendOutcome try_send(Incoming&& value) const;
    SendOutcome try_send(Incoming& value) const { return try_send(std::move(value)); }

    // Waits for room, then queues. Completes with `closed` (value discarded)
    // when the receiving end is or goes away meanwhile.
    boost::asio::awaitable<SendOutcome> send(Incoming value) const;

    bool receiver_gone() const;
    explicit operator bool() const { return static_cast<bool>(senders_); }

private:
    friend IncomingPair make_incoming(boost::asio::any_io_executor ex);
    explicit IncomingSender(std::shared_ptr<detail::IncomingSenders> s) : senders_(std::move(s)) {}
    std::shared_ptr<detail::IncomingSenders> senders_;
};

class IncomingReceiver {
public:
    IncomingReceiver() = default;
    IncomingReceiver(IncomingReceiver&&) noexcept = default;
    IncomingReceiver& operator=(IncomingReceiver&& o) noexcept;
    IncomingReceiver(const IncomingReceiver&) = delete;
    IncomingReceiver& operator=(const IncomingReceiver&) = delete;
    ~IncomingReceiver();

    // The next value, or none at the end of the stream (every sending end
    // released and the queue emptied, or the receiver released/closed).
    boost::asio::awaitable<std::optional<Incoming>> receive();

    // Non-blocking: a value if one is queued now.
    std::optional<Incoming> try_receive();

    // Lets go of the stream early: senders see `closed` from now on.
    void close();

private:
    friend IncomingPair make_incoming(boost::asio::any_io_executor ex);
    explicit IncomingReceiver(std::shared_ptr<detail::IncomingShared> s) : shared_(std::move(s)) {}
    std::shared_ptr<detail::IncomingShared> shared_;
};

struct IncomingPair {
    IncomingSender tx;
    IncomingReceiver rx;
};

// A new channel of capacity 256 whose operations complete on `ex`.
IncomingPair make_incoming(boost::asio::any_io_executor ex);

}  // namespace rc_net
