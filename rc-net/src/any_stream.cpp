// The two layers behind AnyStream: a plain TCP stream and TLS over one.
#include "rc_net/any_stream.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/ssl.h>

namespace rc_net::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

struct AnyStream::Layer {
    virtual ~Layer() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual bool is_tls() const = 0;
    virtual bool set_server_name(const std::string& host) = 0;
    virtual void read(const Buffers<asio::mutable_buffer>& b, IoHandler h) = 0;
    virtual void write(const Buffers<asio::const_buffer>& b, IoHandler h) = 0;
    virtual void handshake(ssl::stream_base::handshake_type t, DoneHandler h) = 0;
    virtual void teardown(beast::role_type role, DoneHandler h) = 0;
    virtual void teardown(beast::role_type role, error_code& ec) = 0;
};

namespace {

// Beast completes an operation by posting to its handler's executor with
// blocking.never required, which Boost 1.81's any_completion_executor cannot
// give. So the streams below see the erased handler bound to their own
// executor, and the result is dispatched on to the erased handler's executor
// (inline when the two are the same, the usual case).
template <class Erased>
class Rebound {
public:
    using executor_type = asio::any_io_executor;
    using cancellation_slot_type = asio::cancellation_slot;

    Rebound(Erased h, executor_type ex) : h_(std::move(h)), ex_(std::move(ex)) {}
    executor_type get_executor() const noexcept { return ex_; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return h_.get_cancellation_slot(); }

    template <class... Args>
    void operator()(Args&&... args) {
        asio::dispatch(beast::bind_front_handler(std::move(h_), std::forward<Args>(args)...));
    }

private:
    Erased h_;
    executor_type ex_;
};

template <class Erased, class Stream>
Rebound<Erased> rebound(Erased h, Stream& s) {
    return Rebound<Erased>(std::move(h), s.get_executor());
}

// What both layers do alike: hand reads, writes and the teardown to the
// stream they hold.
template <class Stream>
class LayerOver : public AnyStream::Layer {
public:
    template <class... Args>
    explicit LayerOver(Args&&... args) : s_(std::forward<Args>(args)...) {}
    void read(const AnyStream::Buffers<asio::mutable_buffer>& b, AnyStream::IoHandler h) override {
        s_.async_read_some(b, rebound(std::move(h), s_));
    }
    void write(const AnyStream::Buffers<asio::const_buffer>& b, AnyStream::IoHandler h) override {
        s_.async_write_some(b, rebound(std::move(h), s_));
    }
    void teardown(beast::role_type role, AnyStream::DoneHandler h) override {
        using beast::websocket::async_teardown;
        async_teardown(role, s_, rebound(std::move(h), s_));
    }
    void teardown(beast::role_type role, boost::system::error_code& ec) override {
        using beast::websocket::teardown;
        teardown(role, s_, ec);
    }

protected:
    Stream s_;
};

class PlainLayer final : public LayerOver<beast::tcp_stream> {
public:
    explicit PlainLayer(beast::tcp_stream s) : LayerOver(std::move(s)) {}
    beast::tcp_stream& tcp() override { return s_; }
    bool is_tls() const override { return false; }
    bool set_server_name(const std::string&) override { return false; }
    void handshake(ssl::stream_base::handshake_type, AnyStream::DoneHandler h) override {
        asio::post(s_.get_executor(), beast::bind_front_handler(rebound(std::move(h), s_), boost::system::error_code{}));
    }
};

// Asio's context owns the verify callback that the stream's SSL object calls,
// so it must outlive the stream: as the first base it is made first and goes last.
struct TlsContext {
    std::shared_ptr<ssl::context> ctx;
};

class TlsLayer final : private TlsContext, public LayerOver<beast::ssl_stream<beast::tcp_stream>> {
public:
    TlsLayer(beast::tcp_stream s, std::shared_ptr<ssl::context> c)
        : TlsContext{std::move(c)}, LayerOver(std::move(s), *ctx) {}
    beast::tcp_stream& tcp() override { return beast::get_lowest_layer(s_); }
    bool is_tls() const override { return true; }
    bool set_server_name(const std::string& host) override {
        return SSL_set_tlsext_host_name(s_.native_handle(), host.c_str()) == 1;
    }
    void handshake(ssl::stream_base::handshake_type t, AnyStream::DoneHandler h) override {
        s_.async_handshake(t, rebound(std::move(h), s_));
    }
};

}  // namespace

AnyStream::AnyStream(std::unique_ptr<Layer> layer, executor_type ex) : layer_(std::move(layer)), ex_(std::move(ex)) {}
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream AnyStream::plain(beast::tcp_stream tcp) {
    auto ex = tcp.get_executor();
    return AnyStream(std::make_unique<PlainLayer>(std::move(tcp)), std::move(ex));
}

AnyStream AnyStream::tls(beast::tcp_stream tcp, std::shared_ptr<ssl::context> ctx) {
    auto ex = tcp.get_executor();
    return AnyStream(std::make_unique<TlsLayer>(std::move(tcp), std::move(ctx)), std::move(ex));
}

beast::tcp_stream& AnyStream::tcp() { return layer_->tcp(); }
bool AnyStream::is_tls() const { return layer_->is_tls(); }
bool AnyStream::set_server_name(const std::string& host) { return layer_->set_server_name(host); }

void AnyStream::start_read(const Buffers<asio::mutable_buffer>& b, IoHandler h) { layer_->read(b, std::move(h)); }
void AnyStream::start_write(const Buffers<asio::const_buffer>& b, IoHandler h) { layer_->write(b, std::move(h)); }
void AnyStream::start_handshake(ssl::stream_base::handshake_type t, DoneHandler h) {
    layer_->handshake(t, std::move(h));
}
void AnyStream::start_teardown(beast::role_type role, DoneHandler h) { layer_->teardown(role, std::move(h)); }
void AnyStream::teardown_now(beast::role_type role, error_code& ec) { layer_->teardown(role, ec); }

}  // namespace rc_net::signal
