// Small asynchronous primitives on Boost.Asio shared by the whole program.
//
// Notification: a one-time event. Whoever signals sets the flag first and then
// wakes every waiter; a waiter that arrives later returns at once. Flags are
// never cleared. Thread safe: notify() may be called from any thread,
// including GStreamer streaming threads (it never blocks).
//
// OneShot: a sender/receiver pair for a unit signal. The receiver's wait ends
// when the sender fires or when the sender is released without firing.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/error_code.hpp>

namespace rc_net {

namespace asio = boost::asio;

class Notification {
public:
    explicit Notification(asio::any_io_executor ex) : ch_(std::move(ex), 0) {}

    void notify() {
        if (!set_.exchange(true, std::memory_order_acq_rel)) ch_.close();
    }
    bool is_set() const { return set_.load(std::memory_order_acquire); }

    // Completes once notify() has been called (at once if it already was).
    asio::awaitable<void> wait() {
        if (is_set()) co_return;
        boost::system::error_code ec;
        // A closed channel fails every pending and future receive: that is the wake-up.
        co_await ch_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    std::atomic<bool> set_{false};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

class OneShotReceiver;

class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<Notification> n) : n_(std::move(n)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            fire();
            n_ = std::move(o.n_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { fire(); }

    // Releasing the sender has the same effect: the receiver's wait ends.
    void fire() {
        if (n_) n_->notify();
        n_.reset();
    }
    // Whether this sender belongs to that receiver (false once fired).
    bool pairs_with(const OneShotReceiver& rx) const;

private:
    std::shared_ptr<Notification> n_;
};

class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<Notification> n) : n_(std::move(n)) {}
    asio::awaitable<void> wait() { co_await n_->wait(); }
    bool done() const { return n_->is_set(); }

private:
    friend class OneShotSender;
    std::shared_ptr<Notification> n_;
};

inline bool OneShotSender::pairs_with(const OneShotReceiver& rx) const { return n_ && n_ == rx.n_; }

struct OneShot {
    OneShotSender tx;
    OneShotReceiver rx;
};

inline OneShot make_oneshot(asio::any_io_executor ex) {
    auto n = std::make_shared<Notification>(std::move(ex));
    return OneShot{OneShotSender(n), OneShotReceiver(n)};
}

}  // namespace rc_net
