// A WebSocket server on 127.0.0.1 that plays a script against each client,
// for the signaling client's failure paths that rc-signal never produces.
#pragma once

#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace rc_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using ServerWs = websocket::stream<beast::tcp_stream>;

class ScriptServer {
public:
    using Script = std::function<asio::awaitable<void>(ServerWs&)>;

    explicit ScriptServer(Script script) : script_(std::move(script)), acceptor_(ioc_) {
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~ScriptServer() {
        asio::post(ioc_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            ioc_.stop();
        });
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

    // Script helpers.
    static asio::awaitable<std::string> read_text(ServerWs& ws) {
        beast::flat_buffer b;
        co_await ws.async_read(b, asio::use_awaitable);
        co_return beast::buffers_to_string(b.data());
    }
    static asio::awaitable<void> write_text(ServerWs& ws, std::string text) {
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    }
    static asio::awaitable<void> write_binary(ServerWs& ws, std::string bytes) {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bytes), asio::use_awaitable);
    }
    // Keeps the socket open without answering, until the client goes.
    static asio::awaitable<void> drain(ServerWs& ws) {
        for (;;) {
            beast::flat_buffer b;
            co_await ws.async_read(b, asio::use_awaitable);
        }
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(ioc_, serve(std::move(sock)), asio::detached);
        }
    }
    asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
        auto ws = std::make_shared<ServerWs>(std::move(sock));
        try {
            co_await ws->async_accept(asio::use_awaitable);
            co_await script_(*ws);
        } catch (const std::exception&) {
            // The client went away; nothing to report.
        }
    }

    Script script_;
    asio::io_context ioc_{1};
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace rc_test
