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

#include <boost/asio/awaitable.hpp>

#include "rc_net/async.hpp"
#include "rc_net/channel.hpp"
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
