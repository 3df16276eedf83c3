// WebSocket frame operations over AnyStream.
#include "rc_net/ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include "rc_net/any_stream.hpp"
#include "rc_net/async.hpp"

namespace rc_net::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

bool is_stream_end(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated;
}

}  // namespace

asio::awaitable<Frame> read_frame(WsStream& ws) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
    if (ec == websocket::error::closed) co_return Frame{Frame::Kind::Closed, {}};
    if (is_stream_end(ec)) co_return Frame{Frame::Kind::Ended, {}};
    // Beast has begun closing the connection with "too big" (1009) by now.
    if (ec == websocket::error::message_too_big)
        co_return Frame{Frame::Kind::Failed,
                        fmt::format("signaling message refused: larger than {} bytes", ws.read_message_max())};
    if (ec) co_return Frame{Frame::Kind::Failed, ec.message()};
    if (!ws.got_text()) co_return Frame{Frame::Kind::Binary, {}};
    co_return Frame{Frame::Kind::Text, beast::buffers_to_string(buf.data())};
}

asio::awaitable<boost::system::error_code> write_frame(WsStream& ws, std::string payload, bool binary) {
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(payload), tuple_awaitable);
    co_return ec;
}

asio::awaitable<boost::system::error_code> write_ping(WsStream& ws) {
    auto [ec] = co_await ws.async_ping({}, tuple_awaitable);
    co_return ec;
}

asio::awaitable<boost::system::error_code> close_handshake(WsStream& ws, websocket::close_reason reason) {
    auto [ec] = co_await ws.async_close(reason, tuple_awaitable);
    co_return ec;
}

}  // namespace rc_net::signal
