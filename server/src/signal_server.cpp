#include "signal_server.hpp"

#include <deque>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "rc_net/any_stream.hpp"
#include "rc_net/signal.hpp"
#include "rc_net/ws_stream.hpp"

namespace rc_signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using rc_net::signal::AnyStream;
using rc_net::signal::Frame;
using rc_net::signal::IceServer;
using rc_net::signal::Msg;
using rc_net::signal::WsStream;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_code_bytes = 64;

void log_line(std::string_view s) { fmt::print(stderr, "[rc-signal] {}\n", s); }

enum class Role { None, ShareHost, ShareViewer, Presence, DeviceViewer };

}  // namespace

struct Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& io, ServerOptions o) : ioc(io), opts(std::move(o)), acceptor(io) {}

    asio::io_context& ioc;
    ServerOptions opts;
    tcp::acceptor acceptor;
    std::shared_ptr<ssl::context> tls;
    ServerStats stats;
    bool stopped = false;

    struct Room {
        std::weak_ptr<Conn> host;
        std::weak_ptr<Conn> viewer;
        std::optional<std::string> offer;
        bool offer_delivered = false;
        bool done = false;  // the answer went to the host
    };
    struct Device {
        std::weak_ptr<Conn> conn;
        std::string account;
        std::string name;
        std::weak_ptr<Conn> viewer;  // the viewer of the host's current session
        std::size_t pending = 0;
    };
    struct Request {
        std::weak_ptr<Conn> viewer;
        std::string target;
        std::string account;
        std::string viewer_device;
    };
    struct Ticket {
        std::string account;
        std::string viewer_device;
        std::string target;
    };
    std::unordered_map<std::string, Room> rooms;
    std::unordered_map<std::string, Device> devices;
    std::unordered_map<std::string, Request> requests;
    std::unordered_map<std::string, Ticket> tickets;
    std::vector<std::weak_ptr<Conn>> conns;

    void sync_stats() {
        stats.rooms = rooms.size();
        stats.devices = devices.size();
        stats.pending_connects = requests.size();
    }

    Msg config_msg() const;
    asio::awaitable<void> accept_loop();
    void on_message(const std::shared_ptr<Conn>& c, Msg m);
    void on_leave(const std::shared_ptr<Conn>& c);

    void hello(const std::shared_ptr<Conn>& c, const Msg::Hello& h);
    void reg(const std::shared_ptr<Conn>& c, const Msg::Register& r);
    void connect(const std::shared_ptr<Conn>& c, const Msg::Connect& r);
    void consent(const std::shared_ptr<Conn>& c, const Msg::Consent& r);
};

struct Conn : std::enable_shared_from_this<Conn> {
    Conn(std::shared_ptr<Server::Impl> s, tcp::socket sock)
        : srv(std::move(s)), ws(open_stream(*srv, std::move(sock))), hello_timer(ws.get_executor()) {}

    static AnyStream open_stream(const Server::Impl& srv, tcp::socket sock) {
        beast::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        if (srv.tls) return AnyStream::tls(beast::tcp_stream(std::move(sock)), srv.tls);
        return AnyStream::plain(beast::tcp_stream(std::move(sock)));
    }

    std::shared_ptr<Server::Impl> srv;
    WsStream ws;
    asio::steady_timer hello_timer;
    std::deque<std::string> outq;
    bool writing = false;
    bool close_after_flush = false;
    bool dead = false;
    bool left = false;

    Role role = Role::None;
    std::string code;       // share code (never logged)
    std::string device_id;  // presence: own id; device viewer: the target host
    std::string account;
    std::string viewer_device;

    beast::tcp_stream& tcp() { return ws.next_layer().tcp(); }

    void kill() {
        if (dead) return;
        dead = true;
        hello_timer.cancel();
        beast::error_code ec;
        tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        tcp().close();
    }

    void send(const Msg& m) {
        if (dead || close_after_flush) return;
        if (outq.size() >= srv->opts.send_queue_max) {
            // A reader this slow would hold memory without bound: drop it.
            ++srv->stats.closed_slow;
            kill();
            return;
        }
        outq.push_back(rc_net::signal::encode(m));
        start_writer();
    }
    void fail(std::string reason) {
        send(Msg::Error{std::move(reason)});
        close_after_flush = true;
        start_writer();
    }
    void start_writer() {
        if (writing || dead) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
    static asio::awaitable<void> write_loop(std::shared_ptr<Conn> self) {
        while (!self->dead && !self->outq.empty()) {
            std::string text = std::move(self->outq.front());
            self->outq.pop_front();
            auto ec = co_await rc_net::signal::write_frame(self->ws, std::move(text));
            if (ec) {
                self->kill();
                break;
            }
        }
        self->writing = false;
        if (self->close_after_flush && !self->dead) {
            co_await rc_net::signal::close_handshake(self->ws, websocket::close_code::policy_error);
            self->kill();
        }
    }

    static asio::awaitable<void> run(std::shared_ptr<Conn> self);
    asio::awaitable<bool> handshake();
    void leave() {
        if (left) return;
        left = true;
        srv->on_leave(shared_from_this());
    }
};

asio::awaitable<bool> Conn::handshake() {
    auto& opts = srv->opts;
    beast::flat_buffer buf;
    tcp().expires_after(opts.handshake_timeout);
    if (ws.next_layer().is_tls()) {
        auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, tuple_awaitable);
        if (ec) co_return false;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(opts.max_frame_bytes);
    auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, parser, tuple_awaitable);
    if (rec) co_return false;
    auto& req = parser.get();
    // Only GET /ws upgrades; the account endpoints will answer other requests here.
    if (!websocket::is_upgrade(req) || req.target() != "/ws") {
        http::response<http::string_body> res{http::status::not_found, req.version()};
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(false);
        res.body() = "not found\n";
        res.prepare_payload();
        co_await http::async_write(ws.next_layer(), res, tuple_awaitable);
        co_return false;
    }
    tcp().expires_never();
    ws.set_option(websocket::stream_base::timeout{opts.handshake_timeout, opts.idle_timeout, true});
    ws.read_message_max(opts.max_frame_bytes);
    ws.auto_fragment(false);
    ws.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::ping) return;
        if (auto c = weak.lock()) ++c->srv->stats.pings_received;
    });
    auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
    co_return !aec;
}

asio::awaitable<void> Conn::run(std::shared_ptr<Conn> self) {
    ++self->srv->stats.open_sockets;
    if (co_await self->handshake()) {
        self->hello_timer.expires_after(self->srv->opts.hello_timeout);
        self->hello_timer.async_wait([weak = self->weak_from_this()](beast::error_code ec) {
            auto c = weak.lock();
            if (ec || !c || c->dead || c->role != Role::None) return;
            c->fail("no hello within the time limit");
        });
        for (;;) {
            Frame f = co_await rc_net::signal::read_frame(self->ws);
            if ((f.kind != Frame::Kind::Text && f.kind != Frame::Kind::Binary) || self->dead) break;
            if (self->close_after_flush) continue;  // closing: read only to see the peer's close
            if (f.kind == Frame::Kind::Binary) continue;  // binary frames carry nothing of the protocol
            auto m = rc_net::signal::decode(f.text);
            if (!m) {
                self->fail("malformed message");
                continue;
            }
            self->srv->on_message(self, std::move(*m));
        }
    }
    self->leave();
    self->kill();
    --self->srv->stats.open_sockets;
}

Msg Server::Impl::config_msg() const {
    Msg::Config c;
    if (!opts.ice.stun_urls.empty()) c.ice_servers.push_back(IceServer{opts.ice.stun_urls, {}, {}});
    if (!opts.ice.turn_urls.empty()) {
        IceServer t{opts.ice.turn_urls, {}, {}};
        if (opts.ice.turn_secret) {
            auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch() + opts.ice.turn_ttl)
                              .count();
            auto cred = turn_credential(*opts.ice.turn_secret, opts.ice.turn_user, expiry);
            t.username = cred.username;
            t.credential = cred.credential;
        }
        c.ice_servers.push_back(std::move(t));
    }
    return c;
}

void Server::Impl::on_message(const std::shared_ptr<Conn>& c, Msg m) {
    if (c->role == Role::None) {
        c->hello_timer.cancel();
        if (auto* h = m.get_if<Msg::Hello>()) hello(c, *h);
        else if (auto* r = m.get_if<Msg::Register>()) reg(c, *r);
        else if (auto* k = m.get_if<Msg::Connect>()) connect(c, *k);
        else c->fail("expected hello, register or connect");
        sync_stats();
        return;
    }
    switch (c->role) {
    case Role::ShareHost:
        if (auto* o = m.get_if<Msg::Offer>()) {
            auto& room = rooms[c->code];
            room.offer = o->sdp;
            if (auto v = room.viewer.lock()) {
                v->send(*o);
                room.offer_delivered = true;
            }
            return;
        }
        break;
    case Role::ShareViewer:
        if (auto* a = m.get_if<Msg::Answer>()) {
            auto& room = rooms[c->code];
            if (auto h = room.host.lock(); h && room.offer_delivered) {
                h->send(*a);
                room.done = true;
            }
            return;
        }
        break;
    case Role::Presence:
        if (auto* k = m.get_if<Msg::Consent>()) {
            consent(c, *k);
            sync_stats();
            return;
        }
        if (auto* o = m.get_if<Msg::Offer>()) {
            auto it = devices.find(c->device_id);
            if (it != devices.end())
                if (auto v = it->second.viewer.lock()) v->send(*o);
            return;
        }
        break;
    case Role::DeviceViewer:
        if (auto* a = m.get_if<Msg::Answer>()) {
            auto it = devices.find(c->device_id);
            if (it != devices.end() && it->second.viewer.lock() == c)
                if (auto h = it->second.conn.lock()) h->send(*a);
            return;
        }
        break;
    case Role::None: break;
    }
    c->send(Msg::Error{fmt::format("unexpected message \"{}\"", m.type())});
}

void Server::Impl::hello(const std::shared_ptr<Conn>& c, const Msg::Hello& h) {
    bool host = h.role == "host";
    if (!host && h.role != "viewer") return c->fail("role must be host or viewer");
    if (h.code.empty() || h.code.size() > max_code_bytes) return c->fail("invalid share code");
    auto& room = rooms[h.code];
    auto other = (host ? room.viewer : room.host).lock();
    if ((host ? room.host : room.viewer).lock() || room.done) {
        if (!room.host.lock() && !room.viewer.lock()) rooms.erase(h.code);
        return c->fail("share code in use");
    }
    c->role = host ? Role::ShareHost : Role::ShareViewer;
    c->code = h.code;
    (host ? room.host : room.viewer) = c;
    c->send(config_msg());
    if (host) {
        if (other) c->send(Msg::PeerJoined{});
    } else {
        if (auto hs = room.host.lock()) hs->send(Msg::PeerJoined{});
        if (room.offer) {
            c->send(Msg::Offer{*room.offer});
            room.offer_delivered = true;
        }
    }
}

void Server::Impl::reg(const std::shared_ptr<Conn>& c, const Msg::Register& r) {
    auto t = opts.tokens.find(r.session);
    if (t == opts.tokens.end()) return c->fail("invalid session");
    auto& d = devices[t->second.device];
    if (auto old = d.conn.lock(); old && old != c) {
        // The newer connection of a host wins: the older one is usually a dead socket.
        old->role = Role::None;
        old->fail("registered from another connection");
        if (auto v = d.viewer.lock()) v->send(Msg::Error{"peer-gone"});
        d.viewer.reset();
    }
    d.conn = c;
    d.account = t->second.account;
    d.name = r.device;
    c->role = Role::Presence;
    c->device_id = t->second.device;
    c->account = t->second.account;
    c->send(Msg::Registered{t->second.device});
    c->send(config_msg());
}

void Server::Impl::connect(const std::shared_ptr<Conn>& c, const Msg::Connect& r) {
    auto refuse = [&](std::string reason) {
        c->send(Msg::ConnectResult{false, std::move(reason), std::nullopt});
        c->close_after_flush = true;
        c->start_writer();
    };
    auto t = opts.tokens.find(r.session);
    if (t == opts.tokens.end()) return refuse("invalid session");
    auto d = devices.find(r.target);
    // Another account's device and an offline one look the same to the asker.
    if (d == devices.end() || d->second.account != t->second.account || !d->second.conn.lock())
        return refuse("device not available");
    if (t->second.totp_key) {
        bool ticket_ok = false;
        if (r.ticket) {
            auto k = tickets.find(*r.ticket);
            ticket_ok = k != tickets.end() && k->second.account == t->second.account &&
                        k->second.viewer_device == t->second.device && k->second.target == r.target;
        }
        if (!ticket_ok) {
            if (r.totp.empty()) return refuse("2FA code required");
            auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            if (!totp_ok(*t->second.totp_key, r.totp, now)) return refuse("invalid 2FA code");
        }
    }
    if (d->second.pending >= opts.max_pending_connects_per_host) return refuse("the device is busy, try again");
    auto id = random_id();
    requests[id] = Request{c, r.target, t->second.account, t->second.device};
    ++d->second.pending;
    c->role = Role::DeviceViewer;
    c->device_id = r.target;
    c->account = t->second.account;
    c->viewer_device = t->second.device;
    if (auto h = d->second.conn.lock()) h->send(Msg::IncomingConnect{id, r.device});
}

void Server::Impl::consent(const std::shared_ptr<Conn>& c, const Msg::Consent& k) {
    auto it = requests.find(k.request_id);
    if (it == requests.end() || it->second.target != c->device_id) return;  // expired or not this host's
    auto req = std::move(it->second);
    requests.erase(it);
    auto& d = devices[c->device_id];
    if (d.pending) --d.pending;
    auto v = req.viewer.lock();
    if (!v || v->dead) return;
    if (!k.allow) {
        v->send(Msg::ConnectResult{false, "the host declined the connection", std::nullopt});
        v->close_after_flush = true;
        v->start_writer();
        return;
    }
    // One live ticket per viewer and host: a new one replaces the last, so the table stays bounded.
    std::erase_if(tickets, [&](const auto& kv) {
        return kv.second.account == req.account && kv.second.viewer_device == req.viewer_device &&
               kv.second.target == req.target;
    });
    auto ticket = random_id();
    tickets[ticket] = Ticket{req.account, req.viewer_device, req.target};
    if (auto old = d.viewer.lock(); old && old != v) old->send(Msg::Error{"replaced by a newer connection"});
    d.viewer = v;
    v->send(Msg::ConnectResult{true, "", ticket});
    v->send(config_msg());
    c->send(config_msg());
    c->send(Msg::PeerJoined{});
}

void Server::Impl::on_leave(const std::shared_ptr<Conn>& c) {
    switch (c->role) {
    case Role::ShareHost:
    case Role::ShareViewer: {
        auto it = rooms.find(c->code);
        if (it == rooms.end()) break;
        auto& room = it->second;
        bool host = c->role == Role::ShareHost;
        (host ? room.host : room.viewer).reset();
        auto other = (host ? room.viewer : room.host).lock();
        // Once the host's offer has reached a viewer, the pair is bound: the
        // one left behind learns at once instead of waiting out its deadline.
        if (other && room.offer_delivered && !room.done) other->fail("peer-gone");
        if (!room.host.lock() && !room.viewer.lock()) rooms.erase(it);
        else if (room.offer_delivered && !room.done) room.done = true;
        break;
    }
    case Role::Presence: {
        auto it = devices.find(c->device_id);
        if (it == devices.end() || it->second.conn.lock() != c) break;
        if (auto v = it->second.viewer.lock()) v->send(Msg::Error{"peer-gone"});
        devices.erase(it);
        for (auto r = requests.begin(); r != requests.end();) {
            if (r->second.target == c->device_id) {
                if (auto v = r->second.viewer.lock()) {
                    v->send(Msg::ConnectResult{false, "device not available", std::nullopt});
                    v->close_after_flush = true;
                    v->start_writer();
                }
                r = requests.erase(r);
            } else {
                ++r;
            }
        }
        break;
    }
    case Role::DeviceViewer: {
        for (auto r = requests.begin(); r != requests.end();) {
            if (r->second.viewer.lock() == c || r->second.viewer.expired()) {
                auto d = devices.find(r->second.target);
                if (d != devices.end() && d->second.pending) --d->second.pending;
                r = requests.erase(r);
            } else {
                ++r;
            }
        }
        auto it = devices.find(c->device_id);
        if (it != devices.end() && it->second.viewer.lock() == c) {
            it->second.viewer.reset();
            if (auto h = it->second.conn.lock()) h->send(Msg::Error{"peer-gone"});
        }
        break;
    }
    case Role::None: break;
    }
    sync_stats();
}

asio::awaitable<void> Server::Impl::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
        if (stopped) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Out of descriptors and the like: keep serving the sockets we have.
            log_line(fmt::format("accept failed: {}", ec.message()));
            asio::steady_timer t(ioc, std::chrono::milliseconds(50));
            co_await t.async_wait(tuple_awaitable);
            continue;
        }
        ++stats.accepted;
        auto c = std::make_shared<Conn>(self, std::move(sock));
        std::erase_if(conns, [](auto& w) { return w.expired(); });
        conns.push_back(c);
        asio::co_spawn(ioc, Conn::run(c), asio::detached);
    }
}

Server::Server(asio::io_context& ioc, ServerOptions opts) : impl_(std::make_shared<Impl>(ioc, std::move(opts))) {}

Server::~Server() {
    if (impl_ && !impl_->stopped) stop();
}

rc_net::Result<std::uint16_t> Server::listen() {
    auto& im = *impl_;
    if (im.opts.cert_file || im.opts.key_file) {
        if (!im.opts.cert_file || !im.opts.key_file) return rc_net::fail("TLS needs both a certificate and a key");
        im.tls = std::make_shared<ssl::context>(ssl::context::tls_server);
        beast::error_code ec;
        im.tls->use_certificate_chain_file(*im.opts.cert_file, ec);
        if (ec) return rc_net::fail("cannot load the certificate {}: {}", *im.opts.cert_file, ec.message());
        im.tls->use_private_key_file(*im.opts.key_file, ssl::context::pem, ec);
        if (ec) return rc_net::fail("cannot load the key {}: {}", *im.opts.key_file, ec.message());
        SSL_CTX_set_min_proto_version(im.tls->native_handle(), TLS1_2_VERSION);
    }
    beast::error_code ec;
    auto addr = asio::ip::make_address(im.opts.address, ec);
    if (ec) return rc_net::fail("invalid listen address {}: {}", im.opts.address, ec.message());
    tcp::endpoint ep(addr, im.opts.port);
    im.acceptor.open(ep.protocol(), ec);
    if (!ec) im.acceptor.bind(ep, ec);
    if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return rc_net::fail("cannot listen on {}:{}: {}", im.opts.address, im.opts.port, ec.message());
    auto port = im.acceptor.local_endpoint().port();
    asio::co_spawn(im.ioc, im.accept_loop(), asio::detached);
    return port;
}

void Server::stop() {
    auto& im = *impl_;
    im.stopped = true;
    beast::error_code ec;
    im.acceptor.close(ec);
    for (auto& w : im.conns)
        if (auto c = w.lock()) c->kill();
    im.conns.clear();
}

const ServerStats& Server::stats() const { return impl_->stats; }

}  // namespace rc_signal
