// rc-signal's transport: the listener, TLS, the HTTP request and its upgrade
// to a WebSocket, each socket's read loop and write queue. What the messages
// mean is the rendezvous's (rendezvous.cpp).
#include "signal_server.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

#include "auth_api.hpp"
#include "rc_net/any_stream.hpp"
#include "rc_net/async.hpp"
#include "rc_net/ws_stream.hpp"
#include "rendezvous.hpp"
#include "server_log.hpp"

namespace rc_signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using rc_net::signal::AnyStream;
using rc_net::signal::Frame;
using rc_net::signal::Msg;
using rc_net::signal::WsStream;

namespace {

using rc_net::tuple_awaitable;

// Beyond the connection cap, this many more are still told why before they
// are closed; past that they are closed at once.
constexpr std::size_t refusals_in_flight = 1024;
// The same past one source's cap: its flood holds at most the cap and these.
constexpr std::size_t refusals_in_flight_per_source = 16;

// A refused request's remaining body is read and dropped for at most this
// much, so that closing does not reset the connection before its client
// has read the answer.
constexpr std::size_t drain_limit_bytes = 16 * 1024 * 1024;

constexpr std::string_view refused_total = "too many connections: try again later";
constexpr std::string_view refused_source = "too many connections from your address: try again later";

// The key the share-code limits count by: the address, an IPv6 one by its
// /64 (one subscriber's network), an IPv4 one mapped into IPv6 as itself.
std::string source_key(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) return a.to_string();
    auto b = a.to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return asio::ip::address_v6(b).to_string() + "/64";
}

bool is_loopback(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

}  // namespace

struct Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& io, ServerOptions o)
        : ioc(io), opts(std::move(o)), accounts(opts.accounts), rendezvous(opts, stats, accounts),
          api(opts.sign_in, accounts, rendezvous) {
        accounts.on_device_gone([this](const std::string& id) { rendezvous.device_revoked(id); });
    }

    asio::io_context& ioc;
    // With opts.threads above one, the server's own io_contexts beside the
    // given one, a thread each: every context has its accept loop and runs
    // the sockets that loop accepted, so a socket's work stays on its thread.
    std::vector<std::unique_ptr<asio::io_context>> own_contexts;
    std::vector<std::thread> own_threads;
    void stop_own_threads() {
        for (auto& c : own_contexts) c->stop();
        for (auto& t : own_threads) t.join();
        own_threads.clear();
        // Their acceptors go first, then what the contexts still hold (sockets among it).
        acceptors.clear();
        own_contexts.clear();
    }
    ServerOptions opts;
    // One listening socket per accept loop, all on one port (SO_REUSEPORT):
    // the kernel spreads new connections over them, each with a backlog of
    // its own, so a burst is not dropped behind one busy loop.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::shared_ptr<ssl::context> tls;
    ServerStats stats;
    std::atomic<bool> stopped{false};
    Accounts accounts;
    Rendezvous rendezvous;
    AuthApi api;
    std::mutex conns_mu;
    std::vector<std::weak_ptr<Conn>> conns;
    std::size_t conns_live_mark = 0;
    // Open sockets by source, those still being refused included.
    std::mutex per_source_mu;
    std::unordered_map<std::string, std::size_t> per_source;
    void release_source(const std::string& source) {
        std::lock_guard lk(per_source_mu);
        auto it = per_source.find(source);
        if (it != per_source.end() && --it->second == 0) per_source.erase(it);
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& ctx);
};

// Each socket runs on a strand of its own: its read loop, writer and timers
// there, and whatever another thread asks of it (the rendezvous answering
// under its lock) is posted there.
struct Conn final : Peer, std::enable_shared_from_this<Conn> {
    Conn(std::shared_ptr<Server::Impl> s, tcp::socket sock, std::string_view refusal)
        : srv(std::move(s)), refuse_busy(refusal), ws(open_stream(*srv, std::move(sock))),
          hello_timer(ws.get_executor()), answer_timer(ws.get_executor()), wait_timer(ws.get_executor()),
          probe_timer(ws.get_executor()) {}

    static AnyStream open_stream(const Server::Impl& srv, tcp::socket sock) {
        beast::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        if (srv.tls) return AnyStream::tls(beast::tcp_stream(std::move(sock)), srv.tls);
        return AnyStream::plain(beast::tcp_stream(std::move(sock)));
    }

    std::shared_ptr<Server::Impl> srv;
    // Over a connection cap: answered 503 with this text and closed; empty when admitted.
    const std::string_view refuse_busy;
    WsStream ws;
    asio::steady_timer hello_timer;
    asio::steady_timer answer_timer;
    asio::steady_timer wait_timer;
    asio::steady_timer probe_timer;
    // The probe waiting for a pong, and whether a ping of ours is on its way.
    std::optional<std::uint64_t> probing;
    bool pinging = false;
    // Messages waiting for the writer, oldest first: a vector, as a queue
    // this short (at most send_queue_max, mostly one) needs no deque, whose
    // empty form alone takes a 512-byte block on every socket.
    std::vector<std::string> outq;
    bool writing = false;
    bool close_after_flush = false;
    std::atomic<bool> dead{false};
    bool left = false;

    beast::tcp_stream& tcp() { return ws.next_layer().tcp(); }

    template <class F>
    void on_strand(F f) {
        asio::post(ws.get_executor(), [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
    }

    // On the strand.
    void kill() {
        if (dead.exchange(true)) return;
        hello_timer.cancel();
        answer_timer.cancel();
        wait_timer.cancel();
        probe_timer.cancel();
        beast::error_code ec;
        tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        tcp().close();
    }

    void send(const Msg& m) override {
        on_strand([text = rc_net::signal::encode(m)](Conn& c) mutable { c.queue(std::move(text), false); });
    }
    void send_and_close(const Msg& m) override {
        on_strand([text = rc_net::signal::encode(m)](Conn& c) mutable { c.queue(std::move(text), true); });
    }
    bool is_closed() const override { return dead.load(); }
    void hold_for_answer(bool holding) override {
        on_strand([holding](Conn& c) { c.hold(holding); });
    }
    void limit_wait(std::chrono::milliseconds d, std::uint64_t gen) override {
        on_strand([d, gen](Conn& c) {
            if (c.dead) return;
            c.wait_timer.expires_after(d);
            c.wait_timer.async_wait([weak = c.weak_from_this(), gen](beast::error_code ec) {
                auto self = weak.lock();
                if (ec || !self || self->dead) return;
                self->srv->rendezvous.wait_expired(self, gen);
            });
        });
    }

    void probe(std::chrono::milliseconds d, std::uint64_t gen) override {
        on_strand([d, gen](Conn& c) { c.start_probe(d, gen); });
    }

    // On the strand. The answer is told outside the strand's work in hand,
    // since the rendezvous takes its lock for it.
    void start_probe(std::chrono::milliseconds d, std::uint64_t gen) {
        if (dead) return probe_done(gen, false);
        probing = gen;
        probe_timer.expires_after(d);
        probe_timer.async_wait([weak = weak_from_this(), gen](beast::error_code ec) {
            auto c = weak.lock();
            if (ec || !c || c->probing != gen) return;
            c->probe_done(gen, false);
        });
        if (pinging) return;  // one ping at a time: its pong answers this probe too
        pinging = true;
        asio::co_spawn(ws.get_executor(), [self = shared_from_this()]() -> asio::awaitable<void> {
            co_await rc_net::signal::write_ping(self->ws);
            self->pinging = false;
        }, asio::detached);
    }
    void on_pong() {
        if (!probing) return;
        probe_timer.cancel();
        probe_done(*probing, true);
    }
    void probe_done(std::uint64_t gen, bool alive) {
        probing.reset();
        srv->rendezvous.probe_answered(shared_from_this(), gen, alive);
    }

    // On the strand.
    void queue(std::string text, bool then_close) {
        if (dead || close_after_flush) return;
        if (outq.size() >= srv->opts.send_queue_max) {
            // A reader this slow would hold memory without bound: drop it.
            ++srv->stats.closed_slow;
            kill();
            return;
        }
        outq.push_back(std::move(text));
        if (then_close) close_after_flush = true;
        start_writer();
    }
    void hold(bool holding) {
        if (dead) return;
        const auto& o = srv->opts;
        if (!holding) {
            answer_timer.cancel();
            ws.set_option(websocket::stream_base::timeout{o.handshake_timeout, o.idle_timeout, true});
            return;
        }
        // Its program answers no ping while it builds the answer.
        ws.set_option(websocket::stream_base::timeout{o.handshake_timeout, websocket::stream_base::none(), false});
        answer_timer.expires_after(o.answer_wait);
        answer_timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
            auto c = weak.lock();
            if (ec || !c || c->dead) return;
            c->fail("no answer within the time limit");
        });
    }

    void start_writer() {
        if (writing || dead) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
    static asio::awaitable<void> write_loop(std::shared_ptr<Conn> self) {
        while (!self->dead && !self->outq.empty()) {
            std::string text = std::move(self->outq.front());
            self->outq.erase(self->outq.begin());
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
    asio::awaitable<HttpAnswer> answer_http(HttpRequest in);
    asio::awaitable<void> write_answer(HttpAnswer out, unsigned version);
    asio::awaitable<void> drain();
    void leave() {
        if (left) return;
        left = true;
        srv->rendezvous.on_leave(shared_from_this());
    }
};

// A request of the account half; a failure inside (a random source that
// fails, say) is this request's error, not the server's end.
asio::awaitable<HttpAnswer> Conn::answer_http(HttpRequest in) {
    if (!refuse_busy.empty()) co_return HttpAnswer::error(503, std::string(refuse_busy));
    try {
        auto op = srv->api.handle(std::move(in));
        co_return co_await std::move(op);
    } catch (const std::exception& e) {
        log_line(fmt::format("request failed: {}", e.what()));
    }
    co_return HttpAnswer::error(500, "internal error");
}

asio::awaitable<void> Conn::write_answer(HttpAnswer out, unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(out.status), version};
    res.set(http::field::content_type, out.content_type);
    res.set(http::field::cache_control, "no-store");
    for (auto& [k, v] : out.headers) res.set(k, v);
    res.keep_alive(false);
    res.body() = std::move(out.body);
    res.prepare_payload();
    tcp().expires_after(srv->opts.handshake_timeout);
    co_await http::async_write(ws.next_layer(), res, tuple_awaitable);
    beast::error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Reads and drops what the client still sends until it closes its side,
// within the handshake deadline and the drain limit: a socket closed with
// unread data resets the connection, and the client may lose the answer.
asio::awaitable<void> Conn::drain() {
    tcp().expires_after(srv->opts.handshake_timeout);
    std::vector<char> scratch(16 * 1024);
    for (std::size_t drained = 0; drained < drain_limit_bytes;) {
        auto [ec, n] = co_await tcp().async_read_some(asio::buffer(scratch), tuple_awaitable);
        if (ec) break;
        drained += n;
    }
}

// TLS, then one HTTP request: GET /ws upgrades, anything else is answered here.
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
    if (rec == http::error::body_limit) {
        // Told why, and given the time to read it before the connection goes.
        co_await write_answer(
            HttpAnswer::error(413, fmt::format("request body too large (at most {} bytes)", opts.max_frame_bytes)),
            parser.get().version());
        co_await drain();
        co_return false;
    }
    if (rec) co_return false;
    auto& req = parser.get();
    // Only GET /ws upgrades; the account half answers the other requests, one per connection.
    if (!websocket::is_upgrade(req) || req.target() != "/ws" || !refuse_busy.empty()) {
        HttpRequest in{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::content_type]), std::move(req.body())};
        auto out = co_await answer_http(std::move(in));
        co_await write_answer(std::move(out), req.version());
        co_return false;
    }
    tcp().expires_never();
    ws.set_option(websocket::stream_base::timeout{opts.handshake_timeout, opts.idle_timeout, true});
    ws.read_message_max(opts.max_frame_bytes);
    ws.auto_fragment(false);
    ws.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
        auto c = weak.lock();
        if (!c) return;
        if (kind == websocket::frame_type::ping) ++c->srv->stats.pings_received;
        if (kind == websocket::frame_type::pong) c->on_pong();
    });
    auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
    co_return !aec;
}

asio::awaitable<void> Conn::run(std::shared_ptr<Conn> self) {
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
            // The first message settles the socket's role, or closes it: the hello deadline is over.
            if (self->role == Role::None) self->hello_timer.cancel();
            try {
                self->srv->rendezvous.on_message(self, std::move(*m));
            } catch (const std::exception& e) {
                // A random source that failed, say: this socket's error, not the server's end.
                log_line(fmt::format("message failed: {}", e.what()));
                self->fail("internal error");
            }
        }
    }
    self->leave();
    self->kill();
    self->srv->release_source(self->source);
    --self->srv->stats.open_sockets;
}

asio::awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor, asio::io_context& ctx) {
    auto self = shared_from_this();
    for (;;) {
        // Each socket on a strand of its own context: safe also when the given context runs on several threads.
        auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ctx), tuple_awaitable);
        if (stopped) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Out of descriptors and the like: keep serving the sockets we have.
            log_line(fmt::format("accept failed: {}", ec.message()));
            asio::steady_timer t(ctx, std::chrono::milliseconds(50));
            co_await t.async_wait(tuple_awaitable);
            continue;
        }
        ++stats.accepted;
        auto open = stats.open_sockets.load();
        if (open >= opts.max_connections + refusals_in_flight) {
            ++stats.refused_busy;
            beast::error_code ignored;
            sock.close(ignored);
            continue;
        }
        beast::error_code pec;
        auto peer = sock.remote_endpoint(pec);
        if (pec) continue;  // gone already
        auto source = source_key(peer);
        std::string_view refusal;
        if (open >= opts.max_connections) refusal = refused_total;
        {
            std::lock_guard lk(per_source_mu);
            auto& n = per_source[source];
            if (n >= opts.max_connections_per_source + refusals_in_flight_per_source) {
                ++stats.refused_busy;
                beast::error_code ignored;
                sock.close(ignored);
                continue;
            }
            if (refusal.empty() && n >= opts.max_connections_per_source) refusal = refused_source;
            ++n;
        }
        if (!refusal.empty()) ++stats.refused_busy;
        auto c = std::make_shared<Conn>(self, std::move(sock), refusal);
        c->source = std::move(source);
        {
            std::lock_guard lk(conns_mu);
            // Swept once the list doubles: cheap per accept, bounded by the live sockets.
            if (conns.size() >= 2 * conns_live_mark + 64) {
                std::erase_if(conns, [](auto& w) { return w.expired(); });
                conns_live_mark = conns.size();
            }
            conns.push_back(c);
        }
        ++stats.open_sockets;
        auto ex = c->ws.get_executor();
        asio::co_spawn(ex, Conn::run(c), asio::detached);
    }
}

Server::Server(asio::io_context& ioc, ServerOptions opts) : impl_(std::make_shared<Impl>(ioc, std::move(opts))) {}

Server::~Server() {
    if (impl_ && !impl_->stopped) stop();
    if (impl_) impl_->stop_own_threads();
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
        auto* native = im.tls->native_handle();
        // Most sockets sit idle between messages: their read and write buffers go back meanwhile.
        SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
        // The clients open each connection afresh and resume no session:
        // neither tickets nor a session cache would ever be used.
        SSL_CTX_set_num_tickets(native, 0);
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    }
    beast::error_code ec;
    auto addr = asio::ip::make_address(im.opts.address, ec);
    if (ec) return rc_net::fail("invalid listen address {}: {}", im.opts.address, ec.message());
    // It signs in whoever types an e-mail address: never where others reach it.
    if (im.opts.sign_in.stand_in_idp && !is_loopback(addr))
        return rc_net::fail("the stand-in identity provider serves only on a loopback address, not on {}",
                            im.opts.address);
    if (auto loaded = im.accounts.load(); !loaded) return std::unexpected(loaded.error());
    tcp::endpoint ep(addr, im.opts.port);
    using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    const std::size_t loops = std::max<std::size_t>(1, im.opts.threads);
    if (loops > 1) {
        // Sockets that share a port would also share it with another server
        // already there: a plain bind first finds that one (and picks port 0's port).
        tcp::acceptor probe(im.ioc);
        probe.open(ep.protocol(), ec);
        if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) probe.bind(ep, ec);
        if (ec) return rc_net::fail("cannot listen on {}:{}: {}", im.opts.address, im.opts.port, ec.message());
        ep.port(probe.local_endpoint().port());
    }
    for (std::size_t i = 0; i < loops; ++i) {
        if (i > 0) im.own_contexts.push_back(std::make_unique<asio::io_context>(1));
        auto& ctx = i == 0 ? im.ioc : *im.own_contexts.back();
        auto a = std::make_unique<tcp::acceptor>(asio::make_strand(ctx));
        a->open(ep.protocol(), ec);
        // A restarted server takes its port back while old connections linger in TIME_WAIT.
        if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && loops > 1) a->set_option(reuse_port(true), ec);
        if (!ec) a->bind(ep, ec);
        if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            im.acceptors.clear();
            im.own_contexts.clear();
            return rc_net::fail("cannot listen on {}:{}: {}", im.opts.address, ep.port(), ec.message());
        }
        // Port 0 picks one; the other loops listen on the same.
        ep.port(a->local_endpoint().port());
        im.acceptors.push_back(std::move(a));
    }
    for (std::size_t i = 0; i < im.acceptors.size(); ++i) {
        auto& ctx = i == 0 ? im.ioc : *im.own_contexts[i - 1];
        asio::co_spawn(im.acceptors[i]->get_executor(), im.accept_loop(*im.acceptors[i], ctx), asio::detached);
    }
    for (auto& c : im.own_contexts) {
        im.own_threads.emplace_back([c = c.get()] {
            auto work = asio::make_work_guard(*c);
            c->run();
        });
    }
    return ep.port();
}

void Server::stop() {
    auto& im = *impl_;
    im.stopped = true;
    // Each acceptor is its strand's: closed there.
    for (auto& a : im.acceptors) {
        asio::dispatch(a->get_executor(), [impl = impl_, acc = a.get()] {
            beast::error_code ec;
            acc->close(ec);
        });
    }
    std::vector<std::weak_ptr<Conn>> conns;
    {
        std::lock_guard lk(im.conns_mu);
        conns.swap(im.conns);
    }
    for (auto& w : conns)
        if (auto c = w.lock()) c->on_strand([](Conn& x) { x.kill(); });
}

const ServerStats& Server::stats() const { return impl_->stats; }

Accounts& Server::accounts() { return impl_->accounts; }

}  // namespace rc_signal
