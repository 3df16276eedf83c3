// Small asynchronous events shared by the whole program.
//
// Notification: a one-time event. Whoever signals sets the flag first and then
// wakes every waiter; a waiter that arrives later returns at once. Flags are
// never cleared. Thread safe: notify() may be called from any thread,
// including GStreamer streaming threads (it never blocks for long). Like the
// channels, it is bound to no executor.
//
// OneShot: a sender/receiver pair for a unit signal. The receiver's wait ends
// when the sender fires or when the sender is released without firing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rc_net/park.hpp"

namespace rc_net {

// The completion token of an operation whose error is a value to look at,
// not an exception.
inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

class Notification {
public:
    void notify() {
        std::lock_guard lk(mu_);
        if (set_.exchange(true, std::memory_order_acq_rel)) return;
        waiters_.wake_all();
    }
    bool is_set() const { return set_.load(std::memory_order_acquire); }

    // Completes once notify() has been called (at once if it already was).
    boost::asio::awaitable<void> wait() {
        if (is_set()) co_return;
        co_await detail::park_until(mu_, waiters_, [this] { return is_set(); });
    }

private:
    std::atomic<bool> set_{false};
    std::mutex mu_;
    detail::WaitList waiters_;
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
    boost::asio::awaitable<void> wait() {
        auto n = n_;  // the event outlives the wait even if this receiver goes
        co_await n->wait();
    }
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

inline OneShot make_oneshot() {
    auto n = std::make_shared<Notification>();
    return OneShot{OneShotSender(n), OneShotReceiver(n)};
}

}  // namespace rc_net
