// The one WebSocket type of signaling, for the client and for rc-signal, and
// the frame operations both use, so that Beast's composed operations are
// compiled once (in ws_stream.cpp) for every socket of either side.
//
// Like Beast's stream: at most one read and one write (a ping, a close) at a
// time, on the stream's executor.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <boost/system/error_code.hpp>

namespace rc_net::signal {

class AnyStream;
using WsStream = boost::beast::websocket::stream<AnyStream>;

// One frame as a reader sees it.
struct Frame {
    enum class Kind { Text, Binary, Closed, Ended, Failed };
    Kind kind;
    std::string text;  // the text of a Text frame, or the error of Failed
};

// Reads one data frame (control frames are answered and passed over by Beast).
boost::asio::awaitable<Frame> read_frame(WsStream& ws);
// Writes one whole message of one frame.
boost::asio::awaitable<boost::system::error_code> write_frame(WsStream& ws, std::string payload, bool binary = false);
boost::asio::awaitable<boost::system::error_code> write_ping(WsStream& ws);
// Beast's closing handshake: sends the close frame, waits for the peer's and
// tears the connection down.
boost::asio::awaitable<boost::system::error_code> close_handshake(WsStream& ws,
                                                                  boost::beast::websocket::close_reason reason);

}  // namespace rc_net::signal
