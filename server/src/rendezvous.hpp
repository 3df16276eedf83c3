// rc-signal's protocol logic, without sockets: share-code rooms, registered
// devices, pending own-device connects and their tickets, and which message
// goes to whom. The transport (signal_server.cpp) feeds it each socket's
// messages and its end; it answers through the Peer interface.
//
// Thread safe: every entry point takes the rendezvous's one lock, and the
// Peer calls it makes under the lock only queue work for the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// Registering: a presence socket for a device that is online already,
// waiting to learn whether the connection there still answers.
enum class Role { None, ShareHost, ShareViewer, Presence, Registering, DeviceViewer };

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
    // A share-code socket waits at most `d` for its other side; then the
    // rendezvous's wait_expired is called for it with `gen`. A later call
    // replaces the wait.
    virtual void limit_wait(std::chrono::milliseconds d, std::uint64_t gen) = 0;
    // Pings the socket; the rendezvous's probe_answered is then called for
    // it with `gen` and whether a pong came back within `d`.
    virtual void probe(std::chrono::milliseconds d, std::uint64_t gen) = 0;

    void fail(std::string reason) { send_and_close(rc_net::signal::Msg::Error{std::move(reason)}); }

    std::atomic<Role> role{Role::None};
    std::string source;     // the address it came from, an IPv6 one by its /64
    // Share-code sockets: in a room (counted against the source), not met
    // its other side yet (counted against the server), met it once.
    bool in_room = false;
    bool waiting = false;
    bool met = false;
    // The current wait (under the rendezvous's lock): a timer armed for an
    // earlier one may still fire, and then ends nothing.
    std::uint64_t wait_gen = 0;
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
    // A share-code socket's wait `gen` ran out: unless a later wait replaced
    // it, the socket is told and closed.
    void wait_expired(const std::shared_ptr<Peer>& c, std::uint64_t gen);
    // The probe `gen` of a presence socket ended: it answered, or not.
    void probe_answered(const std::shared_ptr<Peer>& c, std::uint64_t gen, bool alive);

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
        // "peer-joined" sent to the current connection, and offers it sent
        // back. The host offers once for each, in order, and only its offer
        // for the last one is pending: an earlier one's offer was made for a
        // connect that left meanwhile and is dropped.
        std::uint64_t joined_sent = 0;
        std::uint64_t offers_seen = 0;
        // A newer registration while the connection above is probed, and its name.
        std::weak_ptr<Peer> challenger;
        std::string challenger_name;
        std::uint64_t probe_gen = 0;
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
        std::chrono::steady_clock::time_point expires;
    };

    // What the limits keep per source address.
    struct Source {
        std::size_t in_rooms = 0;  // its share-code sockets in rooms, met or not
        std::size_t misses = 0;
        std::chrono::steady_clock::time_point window_start{};
        unsigned blocks = 0;
        std::chrono::steady_clock::time_point blocked_until{};
        // Counts for no limit any more.
        bool forgettable(const ShareCodeLimits& lim, std::chrono::steady_clock::time_point now) const {
            return in_rooms == 0 && blocked_until + lim.miss_window <= now &&
                   (misses == 0 || now - window_start >= lim.miss_window);
        }
    };

    rc_net::signal::Msg config_msg() const;
    void sync_stats();
    // The share-code limits: refuses the hello (with its reason) or admits
    // it. A blocked source is refused every hello, and so is a source with
    // its most sockets in rooms; the server's cap applies to a hello that
    // would wait for its other side.
    std::optional<std::string> admit_share(const std::shared_ptr<Peer>& c, bool would_wait);
    // Makes room in the source table for one more source; false when every
    // entry must be kept.
    bool room_for_source(std::chrono::steady_clock::time_point now);
    // A new room lifetime for the share-code socket.
    void arm_wait(Peer& c);
    // The socket met its other side, or left: it waits no more.
    void stop_waiting(Peer& c);
    // A share-code socket ended without ever meeting its other side.
    void count_miss(const std::string& source);
    void on_message_locked(const std::shared_ptr<Peer>& c, rc_net::signal::Msg m);
    void hello(const std::shared_ptr<Peer>& c, const rc_net::signal::Msg::Hello& h);
    void reg(const std::shared_ptr<Peer>& c, const rc_net::signal::Msg::Register& r);
    void connect(const std::shared_ptr<Peer>& c, const rc_net::signal::Msg::Connect& r);
    void consent(const std::shared_ptr<Peer>& c, const rc_net::signal::Msg::Consent& r);
    // The device's presence is the socket's from now on.
    void install(const std::string& id, Device& d, const std::shared_ptr<Peer>& c, const std::string& name);
    // The device's presence ends: its viewers and the connects waiting for it are told.
    void end_presence(const std::string& id, Device& d);
    // The older connection of a device gives way to the newer one.
    void replace(const std::string& id, Device& d, const std::shared_ptr<Peer>& newer, std::string name,
                 const char* why);
    // Starts the negotiation of the first accepted connect that is still there.
    void negotiate_next(Device& d);

    const ServerOptions& opts_;
    ServerStats& stats_;
    Accounts& accounts_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Source> sources_;
    std::size_t waiting_ = 0;
    std::size_t misses_since_prune_ = 0;
    std::chrono::steady_clock::time_point next_sweep_{};
    std::unordered_map<std::string, Room> rooms_;
    std::unordered_map<std::string, Device> devices_;
    std::unordered_map<std::string, Request> requests_;
    std::unordered_map<std::string, Ticket> tickets_;
    std::uint64_t probes_ = 0;
};

}  // namespace rc_signal
