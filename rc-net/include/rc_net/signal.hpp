// The signaling protocol: the JSON messages spoken with rc-signal over a
// WebSocket, the socket helpers, the presence channels and the client flows
// (share-code rendezvous, own-device connect, host presence).
//
// Every function here is asynchronous on Boost.Asio and returns a Result whose
// error is the text the user sees. A signaling socket (Ws) is owned by one task
// at a time; nothing here is thread safe beyond what the types say.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rc_net/async.hpp"
#include "rc_net/channel.hpp"
#include "rc_net/error.hpp"
#include "rc_net/incoming.hpp"
#include "rc_net/pc.hpp"
#include "rc_net/session.hpp"

namespace rc_net {

namespace signal {

namespace asio = boost::asio;

// One entry of the server's ICE-server list; JSON members are those of the
// W3C RTCIceServer dictionary so the page can pass the list on unchanged.
struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    RtcIceServer to_rtc() const;
    bool operator==(const IceServer&) const = default;
};

std::vector<RtcIceServer> to_rtc(const std::vector<IceServer>& list);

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

// Opens a WebSocket to a ws:// or wss:// URL. wss verifies the server's
// certificate chain against OpenSSL's default trust (SSL_CERT_FILE adds a CA)
// and its host name, with SNI and at least TLS 1.2.
asio::awaitable<Result<Ws>> connect_ws(std::string url, SignalTimings t = {});

// Writes one message as one text frame.
asio::awaitable<Result<void>> send(Ws& ws, const Msg& m);
asio::awaitable<Result<void>> send_sink(WsSink& sink, const Msg& m);
// Reads the next message, skipping binary and control frames. No deadline of its own.
asio::awaitable<Result<Msg>> recv(Ws& ws);

// Commands to the presence connection.
struct HostCmd {
    struct Consent {
        std::string request_id;
        bool allow = false;
    };
    struct Stop {};
    std::variant<Consent, Stop> v;
};

inline constexpr std::size_t presence_channel_capacity = 8;

// Events from the presence connection. Templated on the session type so the
// flows can be exercised without a WebRTC stack; the program uses HostEvent.
template <class S, class Rx>
struct BasicHostEvent {
    struct Registered {
        std::string device_id;
    };
    struct IncomingConnect {
        std::string request_id;
        std::string from;
    };
    // A host session whose viewer's answer has been applied.
    struct NewSession {
        std::shared_ptr<S> session;
        Rx incoming;
    };
    // The viewer of this session (the connection's current one) has left.
    struct PeerGone {
        std::shared_ptr<S> session;
    };
    std::variant<Registered, IncomingConnect, NewSession, PeerGone> v;
};

// A negotiated session and the receiving end of its incoming channel.
template <class S, class Rx>
struct BasicNegotiated {
    std::shared_ptr<S> session;
    Rx incoming;
};

using HostEvent = BasicHostEvent<Session, IncomingReceiver>;
using Negotiated = BasicNegotiated<Session, IncomingReceiver>;
using HostCmdTx = Sender<HostCmd>;
using HostCmdRx = Receiver<HostCmd>;
using HostEventTx = Sender<HostEvent>;
using HostEventRx = Receiver<HostEvent>;

// Both presence channels, each bounded to 8 values.
struct HostChannels {
    HostCmdTx cmd_tx;
    HostCmdRx cmd_rx;
    HostEventTx event_tx;
    HostEventRx event_rx;
};
HostChannels make_host_channels();

// Keeps an answered own-device connect's socket open (pinged every keepalive
// period). stop(), or releasing the guard, closes that socket.
class DeviceWsGuard {
public:
    DeviceWsGuard() = default;
    explicit DeviceWsGuard(OneShotSender stop) : stop_(std::move(stop)) {}
    void stop() { stop_.fire(); }

private:
    OneShotSender stop_;
};

// An own-device connect that holds the host's offer and waits for the local
// answer. Releasing it unanswered drops the socket without a closing handshake.
struct DevicePending {
    Ws ws;
    std::vector<IceServer> ice_servers;
    std::string offer;
    std::optional<std::string> ticket;
    SignalTimings timings{};

    // Consumes the pending connect: sends "answer" and hands the socket to a
    // keepalive task that lives until the returned guard stops it.
    asio::awaitable<Result<DeviceWsGuard>> send_answer(std::string sdp) &&;
};

struct DeviceSession {
    std::shared_ptr<Session> session;
    IncomingReceiver incoming;
    DeviceWsGuard guard;
    std::optional<std::string> ticket;
};

// How a presence connection ended when it did not fail.
enum class PresenceEnd {
    Stopped,  // HostCmd::Stop, or every command sender is gone
    Ended,    // the server closed or ended the socket, a read failed, or a ping could not be sent
};

// Share code, host side: hello, wait for "config", offer, wait for the
// viewer's answer and apply it, close the socket.
asio::awaitable<Result<Negotiated>> host_via_signal(std::string url, std::string code, SignalTimings t = {});
// Share code, viewer side: hello, wait for "config" and the host's offer,
// answer, close the socket.
asio::awaitable<Result<Negotiated>> viewer_via_signal(std::string url, std::string code, SignalTimings t = {});
// Own device: "connect", then wait for "config" and the host's offer. A
// refusing "connect-result" fails with its reason as the whole text.
asio::awaitable<Result<DevicePending>> connect_to_device_begin(std::string url, std::string session,
                                                               std::string device, std::string target,
                                                               std::string totp, std::optional<std::string> ticket,
                                                               SignalTimings t = {});
// connect_to_device_begin answered by this process's own session.
asio::awaitable<Result<DeviceSession>> connect_to_device(std::string url, std::string session, std::string device,
                                                         std::string target, std::string totp,
                                                         std::optional<std::string> ticket, SignalTimings t = {});
// One presence connection of an available host; never reconnects. The
// command receiver is lent for this connection and stays with the caller.
asio::awaitable<Result<PresenceEnd>> run_host_presence(std::string url, std::string session, std::string device,
                                                       HostEventTx events, HostCmdRx& commands,
                                                       SignalTimings t = {});

}  // namespace signal
}  // namespace rc_net
