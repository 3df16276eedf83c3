#include "rc_net/incoming.hpp"

#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rc_net {

namespace asio = boost::asio;

namespace detail {

struct IncomingShared {
    explicit IncomingShared(asio::any_io_executor ex) : ch(std::move(ex), incoming_capacity) {}
    IncomingChannel ch;
    // Set before the end-of-stream value is offered, so a receiver that
    // finds the queue empty can tell "wait" from "done" even when that value
    // found no room.
    std::atomic<bool> senders_gone{false};
    // Guards the receiver's going against senders starting to wait: asio's
    // cancel must come before close (after close it no longer recognises
    // waiting senders), and no sender may start waiting in between.
    std::mutex mu;
    bool receiver_gone = false;
};

// Shared by every copy of one IncomingSender; its end is the end of the stream.
struct IncomingSenders {
    explicit IncomingSenders(std::shared_ptr<IncomingShared> s) : shared(std::move(s)) {}
    ~IncomingSenders() {
        shared->senders_gone.store(true, std::memory_order_seq_cst);
        shared->ch.try_send(asio::error::eof, Incoming{});
    }
    std::shared_ptr<IncomingShared> shared;
};

}  // namespace detail

SendOutcome IncomingSender::try_send(Incoming&& value) const {
    if (!senders_) return SendOutcome::closed;
    auto& ch = senders_->shared->ch;
    if (ch.try_send(boost::system::error_code{}, std::move(value))) return SendOutcome::sent;
    return ch.is_open() ? SendOutcome::full : SendOutcome::closed;
}

asio::awaitable<SendOutcome> IncomingSender::send(Incoming value) const {
    if (!senders_) co_return SendOutcome::closed;
    auto shared = senders_->shared;  // the channel must outlive the wait
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&shared, &value](auto handler) {
            std::lock_guard lock(shared->mu);
            if (shared->receiver_gone) {
                auto ex = asio::get_associated_executor(handler, shared->ch.get_executor());
                asio::post(ex, [h = std::move(handler)]() mutable {
                    std::move(h)(boost::system::error_code(asio::experimental::error::channel_closed));
                });
                return;
            }
            shared->ch.async_send(boost::system::error_code{}, std::move(value), std::move(handler));
        },
        token);
    co_return ec ? SendOutcome::closed : SendOutcome::sent;
}

bool IncomingSender::receiver_gone() const { return !senders_ || !senders_->shared->ch.is_open(); }

IncomingReceiver& IncomingReceiver::operator=(IncomingReceiver&& o) noexcept {
    if (this != &o) {
        close();
        shared_ = std::move(o.shared_);
    }
    return *this;
}

IncomingReceiver::~IncomingReceiver() { close(); }

void IncomingReceiver::close() {
    if (shared_) {
        std::lock_guard lock(shared_->mu);
        shared_->receiver_gone = true;
        shared_->ch.cancel();  // wakes senders waiting for room
        shared_->ch.close();
    }
    shared_.reset();
}

std::optional<Incoming> IncomingReceiver::try_receive() {
    if (!shared_) return std::nullopt;
    std::optional<Incoming> out;
    bool end = false;
    shared_->ch.try_receive([&](boost::system::error_code ec, Incoming v) {
        if (ec) end = true;
        else out = std::move(v);
    });
    if (end) close();
    return out;
}

asio::awaitable<std::optional<Incoming>> IncomingReceiver::receive() {
    if (!shared_) co_return std::nullopt;
    auto shared = shared_;
    if (auto v = try_receive()) co_return v;
    if (!shared_) co_return std::nullopt;  // the end marker was next
    if (shared->senders_gone.load(std::memory_order_seq_cst)) {
        // Queue empty and nobody left to send (the end marker found no room).
        if (auto v = try_receive()) co_return v;
        close();
        co_return std::nullopt;
    }
    boost::system::error_code ec;
    Incoming v = co_await shared->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        close();
        co_return std::nullopt;
    }
    co_return v;
}

IncomingPair make_incoming(asio::any_io_executor ex) {
    auto shared = std::make_shared<detail::IncomingShared>(std::move(ex));
    auto senders = std::make_shared<detail::IncomingSenders>(shared);
    return IncomingPair{IncomingSender(std::move(senders)), IncomingReceiver(std::move(shared))};
}

}  // namespace rc_net
