// rc-signal: one listener that upgrades GET /ws to a WebSocket speaking the
// JSON signaling protocol (share-code rendezvous, own-device connect, host
// presence, ICE configuration) and answers the account half's POST /auth/*
// (and the stand-in identity provider's /idp/*) on the same port.
//
// The io_context given at construction may be run by any number of threads;
// with ServerOptions::threads the server adds threads of its own. Each socket
// runs on a strand of its own, and the rendezvous's state is behind one
// lock. stats() may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "accounts.hpp"
#include "rc_net/error.hpp"

namespace rc_signal {

struct IceOptions {
    std::vector<std::string> stun_urls;
    std::vector<std::string> turn_urls;
    // With a shared secret every "config" carries fresh coturn REST credentials.
    std::optional<std::string> turn_secret;
    std::string turn_user = "quorlink";
    std::chrono::seconds turn_ttl{std::chrono::hours(24)};
};

struct SignInOptions {
    // The OAuth client id that ID tokens must be issued to; empty: no sign-in (503).
    std::string client_id;
    std::vector<std::string> issuers{"https://accounts.google.com", "accounts.google.com"};
    std::string keys_url = "https://www.googleapis.com/oauth2/v3/certs";
    // Serve the stand-in identity provider and trust only its tokens.
    bool stand_in_idp = false;
};

// Against guessing and squatting share codes, counted per source address
// (an IPv6 source by its /64). Presence and own-device sockets carry a
// session token and are not counted here.
struct ShareCodeLimits {
    // A share-code socket waits this long for its other side (the clients'
    // own rendezvous wait), then it is told and closed.
    std::chrono::milliseconds room_lifetime{std::chrono::seconds(180)};
    // Share-code sockets of one source in rooms at once (waiting for the
    // other side or negotiating with it), and sockets of all sources still
    // waiting for their other side.
    std::size_t max_waiting_per_source = 16;
    std::size_t max_waiting = 10000;
    // Share-code sockets that ended without ever meeting their other side,
    // within `miss_window`; past the limit the source is refused for a
    // while, twice as long each time, at most `max_block`.
    std::size_t max_misses_per_source = 30;
    std::chrono::seconds miss_window{600};
    std::chrono::seconds first_block{60};
    std::chrono::seconds max_block{3600};
    // Sources remembered at once (an entry is ~100 bytes: 100,000 hold
    // ~10 MiB). When full, what no longer counts goes, then the oldest
    // windows of sources neither blocked nor in a room; a new source finds
    // no place only when every entry is blocked or in a room.
    std::size_t max_sources = 100000;
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::optional<std::string> cert_file;  // both set: TLS (wss)
    std::optional<std::string> key_file;
    IceOptions ice;
    SignInOptions sign_in;
    AccountOptions accounts;

    std::size_t max_frame_bytes = 64 * 1024;
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
    // A socket must say hello, register or connect within this time.
    std::chrono::milliseconds hello_timeout{std::chrono::seconds(10)};
    // Without any frame for this long a socket is pinged, then closed.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    // An own-device viewer holding the host's offer sends its answer within this.
    std::chrono::milliseconds answer_wait{std::chrono::seconds(180)};
    // Messages waiting for a slow reader; one more closes the socket.
    std::size_t send_queue_max = 64;
    // A registration for a device whose presence is online waits this long
    // for that connection to answer a ping: answered, it keeps the device
    // and the newer one is refused; silent or gone, it is replaced.
    std::chrono::milliseconds presence_probe_wait{std::chrono::seconds(3)};
    // A ticket (a completed own-device connect that the next may skip the
    // 2FA code with) lasts this long, and no longer than its devices.
    std::chrono::seconds ticket_ttl{std::chrono::hours(24 * 30)};
    // Own-device connects to one host waiting for its consent or, accepted,
    // for its offer; one more is refused as busy.
    std::size_t max_pending_connects_per_host = 8;
    ShareCodeLimits share;
    // Open sockets of every kind; one more is answered 503 and closed.
    std::size_t max_connections = 20000;
    // Open sockets of every kind from one source (an IPv6 one by its /64),
    // so that one address cannot take them all; one more is answered 503.
    // Signed-in sockets count too: a host online holds one, an own-device
    // session one more, a share-code pairing two for at most the room
    // lifetime. 1,000 leaves a big NAT's hundreds of users room while one
    // address holds at most a twentieth of the default total.
    std::size_t max_connections_per_source = 1000;
    // Threads serving the sockets: the given io_context's, and threads - 1
    // of the server's own, each with an io_context, a listening socket on
    // the port (SO_REUSEPORT: the kernel spreads new connections over them,
    // each with a backlog of its own) and the sockets it accepted.
    std::size_t threads = 1;
};

struct ServerStats {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused_busy{0};    // over max_connections or max_connections_per_source
    std::atomic<std::uint64_t> refused_guessing{0};  // hellos refused by the share-code limits
    std::atomic<std::uint64_t> waiting{0};           // share-code sockets waiting for their other side
    std::atomic<std::uint64_t> open_sockets{0};
    std::atomic<std::uint64_t> pings_received{0};
    std::atomic<std::uint64_t> closed_slow{0};
    std::atomic<std::uint64_t> rooms{0};
    std::atomic<std::uint64_t> devices{0};
    std::atomic<std::uint64_t> pending_connects{0};
};

class Server {
public:
    Server(boost::asio::io_context& ioc, ServerOptions opts);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts accepting; returns the bound port.
    rc_net::Result<std::uint16_t> listen();
    // Stops accepting and closes every socket. Call from any thread; the
    // sockets close on their strands, so the io_context must still run.
    void stop();
    const ServerStats& stats() const;
    // The account store; thread safe. Loaded from the state file by listen().
    Accounts& accounts();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace rc_signal
