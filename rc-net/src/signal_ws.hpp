// Inside of a signaling socket: a Beast WebSocket over TCP or TLS, bound to a
// strand. Every operation on one socket runs on that strand: the flows spawn
// their bodies there, so a concurrent read and write (presence, keepalive)
// never race inside Beast.
#pragma once

#include <variant>

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "rc_net/signal.hpp"

namespace rc_net::signal {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

using Strand = asio::strand<asio::any_io_executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Ws::Impl {
    explicit Impl(Strand st) : strand(std::move(st)) {}
    Strand strand;
    std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
    std::variant<std::monostate, PlainWs, TlsWs> s;

    template <class F>
    decltype(auto) visit(F&& f) {
        if (auto* p = std::get_if<PlainWs>(&s)) return f(*p);
        return f(std::get<TlsWs>(s));
    }
};

// One frame as a reader sees it.
struct Frame {
    enum class Kind { Text, Binary, Closed, Ended, Failed };
    Kind kind;
    std::string text;  // the text of a Text frame, or the error of Failed
};

// Reads one data frame (control frames are answered and passed over by Beast).
asio::awaitable<Frame> read_frame(Ws::Impl& ws);
asio::awaitable<Result<void>> write_text(Ws::Impl& ws, std::string text);
asio::awaitable<Result<void>> write_ping(Ws::Impl& ws);
// Sends a close frame without a status code; does not wait for the reply.
// Only for a socket that nobody reads at the same time.
asio::awaitable<void> send_close(Ws::Impl& ws);
// The same for a socket with a reader of its own: the frame goes through
// Beast, which orders it with the reader's replies; waits at most a second.
asio::awaitable<void> close_beside_reader(Ws::Impl& ws);

// Turns a read failure into recv's error texts.
Error frame_error(const Frame& f);

}  // namespace rc_net::signal
