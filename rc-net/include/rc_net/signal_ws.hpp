// A signaling socket of the client: a WebSocket to rc-signal over ws:// or
// wss://, and the message helpers on it. Needs no WebRTC stack.
//
// Every function here is asynchronous on Boost.Asio and returns a Result whose
// error is the text the user sees. A Ws is owned by one task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rc_net/error.hpp"
#include "rc_net/signal_msg.hpp"
#include "rc_net/ws_stream.hpp"

namespace rc_net::signal {

namespace asio = boost::asio;

// An open signaling WebSocket, plain (ws://) or with TLS (wss://). Owned by one
// task; releasing it closes the TCP connection without a closing handshake.
class Ws {
public:
    struct Impl;
    Ws();
    explicit Ws(std::shared_ptr<Impl> impl);
    Ws(Ws&&) noexcept;
    Ws& operator=(Ws&&) noexcept;
    ~Ws();
    Impl& impl() const { return *impl_; }
    const std::shared_ptr<Impl>& shared() const { return impl_; }
    explicit operator bool() const { return impl_ != nullptr; }
    // The WebSocket itself, for frames that send() does not make (see ws_stream.hpp).
    WsStream& stream() const;

private:
    std::shared_ptr<Impl> impl_;
};

// The write half of a Ws whose reads are done elsewhere (presence).
class WsSink {
public:
    explicit WsSink(std::shared_ptr<Ws::Impl> impl) : impl_(std::move(impl)) {}
    Ws::Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<Ws::Impl> impl_;
};

// Deadlines and periods of the flows. Tests shorten them; the program keeps the defaults.
struct SignalTimings {
    std::chrono::milliseconds rendezvous_wait{std::chrono::seconds(180)};
    std::chrono::milliseconds keepalive_period{std::chrono::seconds(25)};
    // Opening the TCP connection, TLS and the WebSocket handshake.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

// The largest signaling frame a client reads: an offer with every candidate
// is a few KiB. A larger frame fails that socket's read and closes it.
inline constexpr std::size_t max_signal_frame_bytes = std::size_t{1} << 20;

// Opens a WebSocket to a ws:// or wss:// URL. wss verifies the server's
// certificate chain against OpenSSL's default trust (SSL_CERT_FILE adds a CA)
// and its host name, with SNI and at least TLS 1.2.
asio::awaitable<Result<Ws>> connect_ws(std::string url, SignalTimings t = {});

// Writes one message as one text frame.
asio::awaitable<Result<void>> send(Ws& ws, const Msg& m);
asio::awaitable<Result<void>> send_sink(WsSink& sink, const Msg& m);
// Reads the next message, skipping binary and control frames. No deadline of its own.
asio::awaitable<Result<Msg>> recv(Ws& ws);

}  // namespace rc_net::signal
