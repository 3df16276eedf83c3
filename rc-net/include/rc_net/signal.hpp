// The signaling protocol: the JSON messages spoken with rc-signal over a
// WebSocket (signal_msg.hpp), the socket helpers (signal_ws.hpp), the presence
// channels and the client flows (share-code rendezvous, own-device connect,
// host presence).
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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rc_net/async.hpp"
#include "rc_net/error.hpp"
#include "rc_net/incoming.hpp"
#include "rc_net/pc.hpp"
#include "rc_net/session.hpp"
#include "rc_net/signal_msg.hpp"
#include "rc_net/signal_ws.hpp"

namespace rc_net {

namespace signal {

namespace asio = boost::asio;

// The ICE list in the stack's form. The stack takes only password credentials;
// a missing one becomes an empty string.
RtcIceServer to_rtc(const IceServer& server);
std::vector<RtcIceServer> to_rtc(const std::vector<IceServer>& list);

// A bounded asynchronous channel with cloneable senders and one receiver.
// Values of one sender keep their order; a full channel makes send() wait.
// recv() reports the end (nullopt) once every sender is gone and the queue is
// drained; sends fail once the receiver is gone. Waiting on the channel never
// consumes a value, so a receive may be raced and cancelled without loss.
template <class T>
class ChanRx;
template <class T>
class ChanTx;

namespace detail {
template <class T>
struct ChanState {
    ChanState(asio::any_io_executor ex, std::size_t cap) : capacity(cap), rx_bell(ex, 1), tx_bell(ex, 1) {}
    std::mutex m;
    std::deque<T> q;
    std::size_t capacity;
    std::size_t senders = 0;
    bool rx_alive = true;
    // Doorbells: a ring tells a waiter to look again; the state itself lives in q.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> rx_bell;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> tx_bell;
    void ring_rx() { rx_bell.try_send(boost::system::error_code{}); }
    void ring_tx() { tx_bell.try_send(boost::system::error_code{}); }
};
template <class T>
struct SenderToken {
    explicit SenderToken(std::shared_ptr<ChanState<T>> s) : st(std::move(s)) {
        std::lock_guard lk(st->m);
        ++st->senders;
    }
    ~SenderToken() {
        {
            std::lock_guard lk(st->m);
            --st->senders;
        }
        st->ring_rx();
    }
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    std::shared_ptr<ChanState<T>> st;
};
}  // namespace detail

template <class T>
class ChanTx {
public:
    ChanTx() = default;
    // Clones share one token per clone so that the channel ends with the last one.
    ChanTx(const ChanTx& o) : tok_(o.tok_ ? std::make_shared<detail::SenderToken<T>>(o.tok_->st) : nullptr) {}
    ChanTx& operator=(const ChanTx& o) {
        if (this != &o) tok_ = o.tok_ ? std::make_shared<detail::SenderToken<T>>(o.tok_->st) : nullptr;
        return *this;
    }
    ChanTx(ChanTx&&) noexcept = default;
    ChanTx& operator=(ChanTx&&) noexcept = default;
    explicit operator bool() const { return tok_ != nullptr; }
    void reset() { tok_.reset(); }

    // False when the receiver is gone.
    asio::awaitable<bool> send(T v) {
        if (!tok_) co_return false;
        auto& st = *tok_->st;
        for (;;) {
            {
                std::unique_lock lk(st.m);
                if (!st.rx_alive) {
                    lk.unlock();
                    st.ring_tx();  // pass the wake-up on to the next waiting sender
                    co_return false;
                }
                if (st.q.size() < st.capacity) {
                    st.q.push_back(std::move(v));
                    bool room = st.q.size() < st.capacity;
                    lk.unlock();
                    st.ring_rx();
                    if (room) st.ring_tx();
                    co_return true;
                }
            }
            boost::system::error_code ec;
            co_await st.tx_bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
        }
    }
    // Non-blocking: false when full or when the receiver is gone.
    bool try_send(T v) {
        if (!tok_) return false;
        auto& st = *tok_->st;
        {
            std::lock_guard lk(st.m);
            if (!st.rx_alive || st.q.size() >= st.capacity) return false;
            st.q.push_back(std::move(v));
        }
        st.ring_rx();
        return true;
    }
    bool is_closed() const {
        if (!tok_) return true;
        std::lock_guard lk(tok_->st->m);
        return !tok_->st->rx_alive;
    }

private:
    template <class U>
    friend std::pair<ChanTx<U>, ChanRx<U>> make_channel(asio::any_io_executor, std::size_t);
    explicit ChanTx(std::shared_ptr<detail::ChanState<T>> st)
        : tok_(std::make_shared<detail::SenderToken<T>>(std::move(st))) {}
    std::shared_ptr<detail::SenderToken<T>> tok_;
};

template <class T>
class ChanRx {
public:
    ChanRx() = default;
    ChanRx(ChanRx&&) noexcept = default;
    ChanRx& operator=(ChanRx&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ChanRx(const ChanRx&) = delete;
    ChanRx& operator=(const ChanRx&) = delete;
    ~ChanRx() { release(); }
    explicit operator bool() const { return st_ != nullptr; }

    // The next value, or nullopt once every sender is gone and nothing is queued.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto v = try_recv()) co_return v;
            if (ended()) co_return std::nullopt;
            co_await wait_ready();
        }
    }
    std::optional<T> try_recv() {
        if (!st_) return std::nullopt;
        std::optional<T> v;
        {
            std::lock_guard lk(st_->m);
            if (st_->q.empty()) return std::nullopt;
            v.emplace(std::move(st_->q.front()));
            st_->q.pop_front();
        }
        st_->ring_tx();
        return v;
    }
    // True once every sender is gone and the queue is empty.
    bool ended() const {
        if (!st_) return true;
        std::lock_guard lk(st_->m);
        return st_->q.empty() && st_->senders == 0;
    }
    // Completes when a value may be ready or the channel may have ended; takes nothing.
    asio::awaitable<void> wait_ready() {
        {
            std::lock_guard lk(st_->m);
            if (!st_->q.empty() || st_->senders == 0) co_return;
        }
        boost::system::error_code ec;
        co_await st_->rx_bell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Drop everything queued and refuse further sends.
    void close() { release(); }

private:
    template <class U>
    friend std::pair<ChanTx<U>, ChanRx<U>> make_channel(asio::any_io_executor, std::size_t);
    explicit ChanRx(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}
    void release() {
        if (!st_) return;
        {
            std::lock_guard lk(st_->m);
            st_->rx_alive = false;
            st_->q.clear();
        }
        st_->ring_tx();
        st_.reset();
    }
    std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
std::pair<ChanTx<T>, ChanRx<T>> make_channel(asio::any_io_executor ex, std::size_t capacity) {
    auto st = std::make_shared<detail::ChanState<T>>(std::move(ex), capacity);
    return {ChanTx<T>(st), ChanRx<T>(st)};
}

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
using HostCmdTx = ChanTx<HostCmd>;
using HostCmdRx = ChanRx<HostCmd>;
using HostEventTx = ChanTx<HostEvent>;
using HostEventRx = ChanRx<HostEvent>;

// Both presence channels, each bounded to 8 values.
struct HostChannels {
    HostCmdTx cmd_tx;
    HostCmdRx cmd_rx;
    HostEventTx event_tx;
    HostEventRx event_rx;
};
HostChannels make_host_channels(asio::any_io_executor ex);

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
