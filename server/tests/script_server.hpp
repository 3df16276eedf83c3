// A WebSocket server on 127.0.0.1 that plays a script against each client,
// for the signaling client's failure paths that rc-signal never produces.
// Scripts run on the server's own thread; a helper throws once the client is
// gone, which ends the script.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rc_net/ws_stream.hpp"

namespace rc_test {

namespace asio = boost::asio;
using ServerWs = rc_net::signal::WsStream;

class ScriptServer {
public:
    using Script = std::function<asio::awaitable<void>(ServerWs&)>;

    explicit ScriptServer(Script script);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;
    std::string url() const;

    // Script helpers.
    // The text of the next data frame (empty for a binary one).
    static asio::awaitable<std::string> read_text(ServerWs& ws);
    static asio::awaitable<void> write_text(ServerWs& ws, std::string text);
    static asio::awaitable<void> write_binary(ServerWs& ws, std::string bytes);
    static asio::awaitable<void> ping(ServerWs& ws);
    static asio::awaitable<void> pong(ServerWs& ws);
    // The closing handshake with status 1000 (normal).
    static asio::awaitable<void> close(ServerWs& ws);
    // Ends the TCP connection at once, without a close frame.
    static void drop(ServerWs& ws);
    // Keeps the socket open without answering, until the client goes.
    static asio::awaitable<void> drain(ServerWs& ws);

private:
    struct State;
    std::unique_ptr<State> st_;
};

}  // namespace rc_test
