// Inside of a signaling socket: the WebSocket over TCP or TLS, bound to a
// strand. Every operation on one socket runs on that strand: the flows spawn
// their bodies there, so a concurrent read and write (presence, keepalive)
// never race inside Beast.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "rc_net/signal_ws.hpp"
#include "rc_net/ws_stream.hpp"

namespace rc_net::signal {

using Strand = asio::strand<asio::any_io_executor>;

struct Ws::Impl {
    explicit Impl(Strand st);
    ~Impl();
    Strand strand;
    std::unique_ptr<WsStream> s;  // set once the address is resolved
    // What ended the reading: every read after it gets the same answer.
    std::optional<Frame> read_end;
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
// Closes the TCP connection under a socket so that its reader ends.
void drop_socket(Ws::Impl& ws);

// Turns a read failure into recv's error texts.
Error frame_error(const Frame& f);

}  // namespace rc_net::signal
