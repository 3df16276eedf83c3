// A byte stream over TCP, plain or with TLS, behind one type, so that Beast's
// WebSocket and HTTP operations over it are compiled once for both kinds of
// socket. It meets Beast's AsyncStream requirements and its WebSocket teardown
// customization.
//
// Each read or write takes the first max_buffers non-empty buffers of its
// sequence (a "some" operation may transfer less than it is offered) and
// erases its handler; the TLS layer's state machine is compiled once, in
// any_stream.cpp. Like the streams under it, it is not thread safe: at most one
// read and one write at a time, on its executor.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace boost::asio::ssl {
class context;
}

namespace rc_net::signal {

class AnyStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;
    using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;

    // A WebSocket frame comes as two or three buffers, an HTTP message as a few more.
    static constexpr std::size_t max_buffers = 16;

    // The fixed buffer sequence every operation is converted to.
    template <class Buffer>
    struct Buffers {
        using value_type = Buffer;
        using const_iterator = const Buffer*;
        std::array<Buffer, max_buffers> items{};
        std::size_t count = 0;
        const Buffer* begin() const { return items.data(); }
        const Buffer* end() const { return items.data() + count; }
    };

    static AnyStream plain(boost::beast::tcp_stream tcp);
    // TLS over `tcp` with `ctx`, which the stream keeps alive.
    static AnyStream tls(boost::beast::tcp_stream tcp, std::shared_ptr<boost::asio::ssl::context> ctx);

    AnyStream(AnyStream&&) noexcept;
    AnyStream& operator=(AnyStream&&) noexcept;
    ~AnyStream();

    executor_type get_executor() const noexcept { return ex_; }
    // The TCP stream at the bottom: connect, timeouts, socket options, close.
    boost::beast::tcp_stream& tcp();
    bool is_tls() const;
    // The name sent in the TLS handshake (SNI); false when OpenSSL refuses it.
    // Only for a TLS stream.
    bool set_server_name(const std::string& host);

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, Buffers<boost::asio::mutable_buffer> b) { start_read(b, std::move(handler)); },
            token, take<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, Buffers<boost::asio::const_buffer> b) { start_write(b, std::move(handler)); },
            token, take<boost::asio::const_buffer>(buffers));
    }

    // The TLS handshake in the given role; a plain stream has none and
    // completes at once without error.
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this](auto handler, boost::asio::ssl::stream_base::handshake_type t) {
                start_handshake(t, std::move(handler));
            },
            token, type);
    }

    // Found by Beast's WebSocket stream (ADL) once a closing handshake is done:
    // TLS close_notify where there is TLS, then the TCP teardown of Beast.
    template <class TeardownHandler>
    friend void async_teardown(boost::beast::role_type role, AnyStream& s, TeardownHandler&& handler) {
        s.start_teardown(role, DoneHandler(std::forward<TeardownHandler>(handler)));
    }
    friend void teardown(boost::beast::role_type role, AnyStream& s, error_code& ec) { s.teardown_now(role, ec); }
    // What Beast calls to drop the connection (a WebSocket timeout, a failed close).
    friend void beast_close_socket(AnyStream& s) { s.tcp().close(); }

    // The plain or TLS stream underneath (any_stream.cpp).
    struct Layer;

private:
    AnyStream(std::unique_ptr<Layer> layer, executor_type ex);

    template <class Buffer, class Sequence>
    static Buffers<Buffer> take(const Sequence& seq) {
        Buffers<Buffer> out;
        auto it = boost::asio::buffer_sequence_begin(seq);
        auto end = boost::asio::buffer_sequence_end(seq);
        for (; it != end && out.count < max_buffers; ++it) {
            Buffer b(*it);
            if (b.size() != 0) out.items[out.count++] = b;
        }
        return out;
    }

    void start_read(const Buffers<boost::asio::mutable_buffer>& b, IoHandler h);
    void start_write(const Buffers<boost::asio::const_buffer>& b, IoHandler h);
    void start_handshake(boost::asio::ssl::stream_base::handshake_type t, DoneHandler h);
    void start_teardown(boost::beast::role_type role, DoneHandler h);
    void teardown_now(boost::beast::role_type role, error_code& ec);

    std::unique_ptr<Layer> layer_;
    executor_type ex_;
};

}  // namespace rc_net::signal
