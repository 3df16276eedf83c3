// rc-signal's transport: the listener, TLS, the HTTP request and its upgrade
// to a WebSocket, each socket's read loop and write queue. What the messages
// mean is the rendezvous's (rendezvous.cpp).
#include "signal_server.hpp"

#include <deque>
#include <memory>
#include <vector>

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

#include "auth_api.hpp"
#include "rc_net/any_stream.hpp"
#include "rc_net/ws_stream.hpp"
#include "rendezvous.hpp"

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

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

void log_line(std::string_view s) { fmt::print(stderr, "[rc-signal] {}\n", s); }

}  // namespace

struct Conn;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(asio::io_context& io, ServerOptions o)
        : ioc(io), opts(std::move(o)), acceptor(io), accounts(opts.accounts), rendezvous(opts, stats, accounts),
          api(opts.sign_in, accounts, rendezvous) {}

    asio::io_context& ioc;
    ServerOptions opts;
    tcp::acceptor acceptor;
    std::shared_ptr<ssl::context> tls;
    ServerStats stats;
    bool stopped = false;
    Accounts accounts;
    Rendezvous rendezvous;
    AuthApi api;
    std::vector<std::weak_ptr<Conn>> conns;

    asio::awaitable<void> accept_loop();
};

struct Conn final : Peer, std::enable_shared_from_this<Conn> {
    Conn(std::shared_ptr<Server::Impl> s, tcp::socket sock)
        : srv(std::move(s)), ws(open_stream(*srv, std::move(sock))), hello_timer(ws.get_executor()),
          answer_timer(ws.get_executor()) {}

    static AnyStream open_stream(const Server::Impl& srv, tcp::socket sock) {
        beast::error_code ec;
        sock.set_option(tcp::no_delay(true), ec);
        if (srv.tls) return AnyStream::tls(beast::tcp_stream(std::move(sock)), srv.tls);
        return AnyStream::plain(beast::tcp_stream(std::move(sock)));
    }

    std::shared_ptr<Server::Impl> srv;
    WsStream ws;
    asio::steady_timer hello_timer;
    asio::steady_timer answer_timer;
    std::deque<std::string> outq;
    bool writing = false;
    bool close_after_flush = false;
    bool dead = false;
    bool left = false;

    beast::tcp_stream& tcp() { return ws.next_layer().tcp(); }

    void kill() {
        if (dead) return;
        dead = true;
        hello_timer.cancel();
        answer_timer.cancel();
        beast::error_code ec;
        tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        tcp().close();
    }

    void send(const Msg& m) override {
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
    void send_and_close(const Msg& m) override {
        send(m);
        close_after_flush = true;
        start_writer();
    }
    bool is_closed() const override { return dead; }
    void hold_for_answer(bool holding) override {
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
        srv->rendezvous.on_leave(shared_from_this());
    }
};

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
    if (rec) co_return false;
    auto& req = parser.get();
    // Only GET /ws upgrades; the account half answers the other requests, one per connection.
    if (!websocket::is_upgrade(req) || req.target() != "/ws") {
        HttpRequest in{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::content_type]), std::move(req.body())};
        auto op = srv->api.handle(std::move(in));
        auto out = co_await std::move(op);
        http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
        res.set(http::field::content_type, out.content_type);
        res.set(http::field::cache_control, "no-store");
        for (auto& [k, v] : out.headers) res.set(k, v);
        res.keep_alive(false);
        res.body() = std::move(out.body);
        res.prepare_payload();
        tcp().expires_after(opts.handshake_timeout);
        co_await http::async_write(ws.next_layer(), res, tuple_awaitable);
        beast::error_code ec;
        tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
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
            // The first message settles the socket's role, or closes it: the hello deadline is over.
            if (self->role == Role::None) self->hello_timer.cancel();
            self->srv->rendezvous.on_message(self, std::move(*m));
        }
    }
    self->leave();
    self->kill();
    --self->srv->stats.open_sockets;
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
    if (auto loaded = im.accounts.load(); !loaded) return std::unexpected(loaded.error());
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
    // A restarted server takes its port back while old connections linger in TIME_WAIT.
    if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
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

Accounts& Server::accounts() { return impl_->accounts; }

}  // namespace rc_signal
