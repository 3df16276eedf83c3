// rc-signal's protocol logic, without sockets: share-code rooms, registered
// devices, pending own-device connects and their tickets, and which message
// goes to whom. The transport (signal_server.cpp) feeds it each socket's
// messages and its end; it answers through the Peer interface.
//
// Not thread safe: the server calls it from its one thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts.hpp"
#include "rc_net/signal_msg.hpp"
#include "signal_server.hpp"

namespace rc_signal {

enum class Role { None, ShareHost, ShareViewer, Presence, DeviceViewer };

// One socket as the rendezvous sees it: its role in the protocol and the ways
// to answer on it.
class Peer {
public:
    virtual ~Peer() = default;
    // Queues a message; a reader too slow for the queue is dropped instead.
    virtual void send(const rc_net::signal::Msg& m) = 0;
    // Queues a last message and closes the socket once it is written.
    virtual void send_and_close(const rc_net::signal::Msg& m) = 0;
    virtual bool is_closed() const = 0;
    // While a viewer holds the host's offer its program may read nothing
    // until its answer is made: the socket is then kept open without pings,
    // for at most the rendezvous wait.
    virtual void hold_for_answer(bool holding) = 0;

    void fail(std::string reason) { send_and_close(rc_net::signal::Msg::Error{std::move(reason)}); }

    Role role = Role::None;
    std::string code;       // share code (never logged)
    std::string device_id;  // presence: own id; device viewer: the target host
    std::string account;
    std::string viewer_device;
};

// A registered host of an account, as its other devices see it.
struct OnlineDevice {
    std::string device_id;
    std::string name;
    bool paired = false;  // the asking device holds a ticket for it: no 2FA code needed
};

class Rendezvous {
public:
    // All three must outlive the rendezvous. Session tokens and 2FA codes
    // are the accounts' to judge.
    Rendezvous(const ServerOptions& opts, ServerStats& stats, Accounts& accounts)
        : opts_(opts), stats_(stats), accounts_(accounts) {}

    // A message the socket sent (decoded, in order).
    void on_message(const std::shared_ptr<Peer>& c, rc_net::signal::Msg m);
    // The socket is gone; called once.
    void on_leave(const std::shared_ptr<Peer>& c);

    // The account's registered hosts, but the asking device itself.
    std::vector<OnlineDevice> online(const std::string& account, const std::string& asking_device) const;
    // The device's trust was revoked: its presence ends and its tickets go.
    void device_revoked(const std::string& device_id);

private:
    struct Room {
        std::weak_ptr<Peer> host;
        std::weak_ptr<Peer> viewer;
        std::optional<std::string> offer;
        bool offer_delivered = false;
        bool done = false;  // the answer went to the host
    };
    struct Device {
        std::weak_ptr<Peer> conn;
        std::string account;
        std::string name;
        std::weak_ptr<Peer> viewer;  // the viewer of the host's current session
        std::size_t pending = 0;
        // Accepted connects, in order; the first is being negotiated: the
        // host's next offer goes to it and the next "peer-joined" waits for
        // its answer, so each offer reaches the connect it was made for.
        std::deque<std::weak_ptr<Peer>> accepted;
    };
    struct Request {
        std::weak_ptr<Peer> viewer;
        std::string target;
        std::string account;
        std::string viewer_device;
    };
    struct Ticket {
        std::string account;
        std::string viewer_device;
        std::string target;
    };

    rc_net::signal::Msg config_msg() const;
    void sync_stats();
    void hello(const std::shared_ptr<Peer>& c, const rc_net::signal::Msg::Hello& h);
    void reg(const std::shared_ptr<Peer>& c, const rc_net::signal::Msg::Register& r);
    void connect(const std::shared_ptr<Peer>& c, const rc_net::signal::Msg::Connect& r);
    void consent(const std::shared_ptr<Peer>& c, const rc_net::signal::Msg::Consent& r);
    // Starts the negotiation of the first accepted connect that is still there.
    void negotiate_next(Device& d);

    const ServerOptions& opts_;
    ServerStats& stats_;
    Accounts& accounts_;
    std::unordered_map<std::string, Room> rooms_;
    std::unordered_map<std::string, Device> devices_;
    std::unordered_map<std::string, Request> requests_;
    std::unordered_map<std::string, Ticket> tickets_;
};

}  // namespace rc_signal
