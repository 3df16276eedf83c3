#include "script_server.hpp"

#include <cstdint>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "rc_net/any_stream.hpp"

namespace rc_test {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void check(const boost::system::error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace

struct ScriptServer::State {
    explicit State(Script s) : script(std::move(s)), acceptor(ioc) {}

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket sock) {
        auto ws = std::make_shared<ServerWs>(rc_net::signal::AnyStream::plain(beast::tcp_stream(std::move(sock))));
        try {
            co_await ws->async_accept(asio::use_awaitable);
            co_await script(*ws);
        } catch (const std::exception&) {
            // The client went away; nothing to report.
        }
    }

    Script script;
    asio::io_context ioc{1};
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::thread thread;
};

ScriptServer::ScriptServer(Script script) : st_(std::make_unique<State>(std::move(script))) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    st_->acceptor.open(ep.protocol());
    st_->acceptor.bind(ep);
    st_->acceptor.listen();
    st_->port = st_->acceptor.local_endpoint().port();
    asio::co_spawn(st_->ioc, st_->accept_loop(), asio::detached);
    st_->thread = std::thread([st = st_.get()] { st->ioc.run(); });
}

ScriptServer::~ScriptServer() {
    asio::post(st_->ioc, [st = st_.get()] {
        boost::system::error_code ec;
        st->acceptor.close(ec);
        st->ioc.stop();
    });
    st_->thread.join();
}

std::string ScriptServer::url() const { return "ws://127.0.0.1:" + std::to_string(st_->port) + "/ws"; }

asio::awaitable<std::string> ScriptServer::read_text(ServerWs& ws) {
    auto f = co_await rc_net::signal::read_frame(ws);
    using Kind = rc_net::signal::Frame::Kind;
    if (f.kind != Kind::Text && f.kind != Kind::Binary) throw std::runtime_error("the client is gone");
    co_return std::move(f.text);
}

asio::awaitable<void> ScriptServer::write_text(ServerWs& ws, std::string text) {
    check(co_await rc_net::signal::write_frame(ws, std::move(text)));
}

asio::awaitable<void> ScriptServer::write_binary(ServerWs& ws, std::string bytes) {
    check(co_await rc_net::signal::write_frame(ws, std::move(bytes), true));
}

asio::awaitable<void> ScriptServer::ping(ServerWs& ws) { check(co_await rc_net::signal::write_ping(ws)); }

asio::awaitable<void> ScriptServer::pong(ServerWs& ws) { co_await ws.async_pong({}, asio::use_awaitable); }

asio::awaitable<void> ScriptServer::close(ServerWs& ws) {
    check(co_await rc_net::signal::close_handshake(ws, websocket::close_code::normal));
}

void ScriptServer::drop(ServerWs& ws) {
    auto& tcp_s = ws.next_layer().tcp();
    tcp_s.socket().shutdown(tcp::socket::shutdown_both);
    tcp_s.close();
}

asio::awaitable<void> ScriptServer::drain(ServerWs& ws) {
    for (;;) (void)co_await read_text(ws);
}

}  // namespace rc_test
