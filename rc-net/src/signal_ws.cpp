// Signaling sockets: opening ws:// and wss:// connections, the message helpers.
#include "signal_ws.hpp"

#include <array>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "rc_net/any_stream.hpp"
#include "rc_net/async.hpp"
#include "rc_net/text.hpp"

namespace rc_net::signal {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

struct Target {
    bool tls;
    std::string host;
    std::string port;
    std::string path;
};

Result<Target> parse_url(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return fail("invalid signal URL: {}", u.error().message());
    Target t;
    auto scheme = u->scheme();
    if (scheme == "ws") t.tls = false;
    else if (scheme == "wss") t.tls = true;
    else return fail("invalid signal URL: scheme must be ws or wss");
    if (!u->has_authority() || u->host().empty()) return fail("invalid signal URL: no host");
    // An IPv6 literal keeps no brackets for the resolver.
    t.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                             : std::string(u->encoded_host());
    t.port = u->has_port() ? std::string(u->port()) : std::string(t.tls ? "443" : "80");
    t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
    return t;
}

Result<std::shared_ptr<ssl::context>> client_tls(const std::string& host) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("cannot load the system's certificate trust: {}", ec.message());
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail("TLS setup failed: {}", ec.message());
    // Asio verifies nothing by default, not even the name; both are ours to set.
    ctx->set_verify_callback(ssl::host_name_verification(host), ec);
    if (ec) return fail("TLS setup failed: {}", ec.message());
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
}

// A server that will not upgrade answers with an HTTP status and, from
// rc-signal, a JSON body {"error": "..."}: both are what the user needs to
// hear. The text comes from the network, so it is kept short and printable.
std::string refusal_text(const websocket::response_type& res) {
    std::string out = fmt::format("signaling server refused the connection: HTTP {}", res.result_int());
    auto body = nlohmann::json::parse(res.body(), nullptr, false);
    if (!body.is_object()) return out;
    auto it = body.find("error");
    if (it == body.end() || !it->is_string()) return out;
    std::string text = it->get<std::string>();
    constexpr std::size_t most = 200;
    if (text.size() > most) {
        text.resize(rc_net::text::char_boundary(text, most));  // not inside a character
    }
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (!text.empty()) out += ": " + text;
    return out;
}

void set_user_agent(websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "Quorlink");
}

// A name lookup with a deadline. The resolver's own lookup cannot be
// interrupted (getaddrinfo on a thread of its own), so it runs detached and
// the wait is a timer that its answer cuts short.
struct Lookup {
    explicit Lookup(const Strand& st) : resolver(st), timer(st) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    std::optional<std::pair<boost::system::error_code, tcp::resolver::results_type>> answer;
};

asio::awaitable<void> look_up(std::shared_ptr<Lookup> l, std::string host, std::string port) {
    auto [ec, results] = co_await l->resolver.async_resolve(host, port, tuple_awaitable);
    l->answer.emplace(ec, std::move(results));
    l->timer.cancel();
}

asio::awaitable<Result<tcp::resolver::results_type>> resolve_within(const Strand& st, const Target& t,
                                                                    std::chrono::milliseconds limit) {
    auto l = std::make_shared<Lookup>(st);
    l->timer.expires_after(limit);
    asio::co_spawn(st, look_up(l, t.host, t.port), asio::detached);
    boost::system::error_code ignored;
    co_await l->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!l->answer) {
        l->resolver.cancel();
        co_return fail("cannot resolve {}: no answer within {} s", t.host,
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    if (l->answer->first) co_return fail(l->answer->first.message());
    co_return std::move(l->answer->second);
}

// The body of connect_ws, run on the new socket's strand.
// One bound covers it all: the name lookup, TCP, TLS and the WebSocket handshake.
asio::awaitable<Result<Ws>> open_on_strand(std::shared_ptr<Ws::Impl> impl, Target t, SignalTimings tm) {
    const auto deadline = std::chrono::steady_clock::now() + tm.connect_timeout;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    auto resolved = co_await resolve_within(impl->strand, t, tm.connect_timeout);
    if (!resolved) co_return std::unexpected(resolved.error());
    auto& results = *resolved;

    std::string host_header = t.host;
    boost::system::error_code addr_ec;
    auto addr = asio::ip::make_address(t.host, addr_ec);
    if (addr_ec || addr.is_v4()) host_header = t.host;
    else host_header = "[" + t.host + "]";
    if (!(t.port == (t.tls ? "443" : "80"))) host_header += ":" + t.port;

    if (t.tls) {
        auto ctx = client_tls(t.host);
        if (!ctx) co_return std::unexpected(ctx.error());
        impl->s = std::make_unique<WsStream>(AnyStream::tls(beast::tcp_stream(impl->strand), std::move(*ctx)));
    } else {
        impl->s = std::make_unique<WsStream>(AnyStream::plain(beast::tcp_stream(impl->strand)));
    }
    auto& ws = *impl->s;
    auto& tcp_s = ws.next_layer().tcp();
    tcp_s.expires_at(deadline);
    auto [cec, ep] = co_await tcp_s.async_connect(results, tuple_awaitable);
    if (cec) co_return fail(cec.message());
    // Small request-reply messages: Nagle plus delayed ACKs would add tens of ms.
    tcp_s.socket().set_option(tcp::no_delay(true), cec);
    if (t.tls) {
        // SNI is for names only; an address literal is checked against the certificate's IP entries.
        if (addr_ec && !ws.next_layer().set_server_name(t.host))
            co_return fail("TLS setup failed: cannot set the server name");
        tcp_s.expires_at(deadline);
        auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
        if (tec) co_return fail(tec.message());
    }
    tcp_s.expires_never();
    ws.set_option(websocket::stream_base::timeout{left(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(set_user_agent));
    // Beast would take 16 MiB; the presence socket reads for hours, maybe over plain ws://.
    ws.read_message_max(max_signal_frame_bytes);
    websocket::response_type res;
    auto [hec] = co_await ws.async_handshake(res, host_header, t.path, tuple_awaitable);
    if (hec == websocket::error::upgrade_declined) co_return fail(refusal_text(res));
    if (hec) co_return fail(hec.message());
    co_return Ws(std::move(impl));
}

}  // namespace

Ws::Impl::Impl(Strand st) : strand(std::move(st)) {}
Ws::Impl::~Impl() = default;

Ws::Ws() = default;
Ws::Ws(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Ws::Ws(Ws&&) noexcept = default;
Ws& Ws::operator=(Ws&&) noexcept = default;
Ws::~Ws() = default;
WsStream& Ws::stream() const { return *impl_->s; }

asio::awaitable<Result<Ws>> connect_ws(std::string url, SignalTimings t) {
    auto target = parse_url(url);
    if (!target) co_return std::unexpected(target.error());
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Ws::Impl>(asio::make_strand(ex));
    auto strand = impl->strand;
    auto body = open_on_strand(std::move(impl), std::move(*target), t);
    co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

asio::awaitable<Frame> read_frame(Ws::Impl& ws) {
    // Beast is not to be read again after a failed read: it asserts on the
    // state that a refused frame leaves behind.
    if (ws.read_end) co_return *ws.read_end;
    Frame f = co_await read_frame(*ws.s);
    if (f.kind != Frame::Kind::Text && f.kind != Frame::Kind::Binary) ws.read_end = f;
    co_return f;
}

Error frame_error(const Frame& f) {
    switch (f.kind) {
    case Frame::Kind::Closed: return Error{"signaling connection closed by server"};
    case Frame::Kind::Ended: return Error{"signaling stream ended"};
    default: return Error{f.text};
    }
}

asio::awaitable<Result<void>> write_text(Ws::Impl& ws, std::string text) {
    auto ec = co_await write_frame(*ws.s, std::move(text));
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> write_ping(Ws::Impl& ws) {
    auto ec = co_await write_ping(*ws.s);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
}

asio::awaitable<void> send_close(Ws::Impl& ws) {
    // Beast's close waits for the peer's reply; the flows only put the frame on
    // its way. A client frame is masked even when it carries nothing.
    std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
    RAND_bytes(frame.data() + 2, 4);
    auto buf = asio::buffer(frame);
    co_await asio::async_write(ws.s->next_layer(), buf, tuple_awaitable);
}

asio::awaitable<void> close_beside_reader(Ws::Impl& ws) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
    auto close = close_handshake(*ws.s, websocket::close_reason{});
    co_await (std::move(close) || limit.async_wait(tuple_awaitable));
}

void drop_socket(Ws::Impl& ws) {
    boost::system::error_code ec;
    ws.s->next_layer().tcp().socket().close(ec);
}

asio::awaitable<Result<void>> send(Ws& ws, const Msg& m) {
    co_return co_await write_text(ws.impl(), encode(m));
}

asio::awaitable<Result<void>> send_sink(WsSink& sink, const Msg& m) {
    co_return co_await write_text(sink.impl(), encode(m));
}

asio::awaitable<Result<Msg>> recv(Ws& ws) {
    for (;;) {
        Frame f = co_await read_frame(ws.impl());
        switch (f.kind) {
        case Frame::Kind::Binary: continue;
        case Frame::Kind::Text: co_return decode(f.text);
        default: co_return std::unexpected(frame_error(f));
        }
    }
}

}  // namespace rc_net::signal
