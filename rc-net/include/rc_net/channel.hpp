// The program's one channel type: values of T from any number of senders to
// one receiver, in order, bounded or unbounded, with an end of stream.
//
//  - Sender<T> is copyable; copies share one sending side. The stream ends
//    when the last copy is released, or at once when one calls close(): the
//    receiver then gets every value already queued, then the end.
//  - Receiver<T> is move-only. Releasing it (or close()) drops what is
//    queued; every later send reports `closed` and a send waiting for room
//    is woken.
//  - Tasks await recv() and send(); dedicated threads block in
//    recv_blocking(). try_send and post never wait and may be called from
//    any thread, GStreamer's streaming threads included.
//  - Nothing of a channel is bound to an executor: it may outlive every
//    runtime that used it and be released on any thread. A wait must end
//    before its own runtime does (a runtime's shutdown ends its waits).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rc_net/park.hpp"

namespace rc_net {

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

enum class SendOutcome {
    sent,    // queued (or taken by a waiting receiver)
    full,    // no room; nothing was queued and the caller still holds the value
    closed,  // the receiver is gone or the stream was closed; nothing was queued
};

namespace detail {

template <class T>
struct ChannelState {
    ChannelState(std::size_t cap, std::size_t extra, std::size_t bytes_cap, std::function<std::size_t(const T&)> w)
        : capacity(cap), overflow(extra), max_bytes(bytes_cap), weight(std::move(w)) {}

    std::mutex mu;
    std::condition_variable cv;  // receivers blocked on a thread
    std::deque<T> q;
    const std::size_t capacity;
    const std::size_t overflow;  // room beyond capacity for post()
    // A bound on what the queued values hold, as `weight` counts it; a value
    // that alone is heavier than the bound still passes an empty queue.
    const std::size_t max_bytes;
    const std::function<std::size_t(const T&)> weight;
    std::size_t bytes = 0;
    bool senders_gone = false;
    bool receiver_gone = false;
    WaitList receivers;  // tasks waiting for a value or the end
    WaitList senders;    // tasks waiting for room
    int blocked = 0;     // threads waiting on cv

    bool room() const { return q.size() < capacity && (!weight || bytes < max_bytes); }
    bool readable() const { return !q.empty() || senders_gone || receiver_gone; }
    // Under mu: a value or the end is there to be seen.
    void wake_receivers() {
        receivers.wake_all();
        if (blocked) cv.notify_all();
    }
    SendOutcome push(T& v, std::size_t limit) {
        if (receiver_gone || senders_gone) return SendOutcome::closed;
        if (q.size() >= limit) return SendOutcome::full;
        std::size_t w = weight ? weight(v) : 0;
        if (weight && !q.empty() && (w > max_bytes || bytes > max_bytes - w)) return SendOutcome::full;
        bytes += w;
        q.push_back(std::move(v));
        wake_receivers();
        return SendOutcome::sent;
    }
    std::optional<T> pop() {
        if (q.empty()) return std::nullopt;
        std::optional<T> v(std::move(q.front()));
        q.pop_front();
        if (weight) bytes -= std::min(bytes, weight(*v));
        senders.wake_all();
        return v;
    }
    void end_senders() {
        senders_gone = true;
        wake_receivers();
    }
};

// One per channel, shared by every copy of its Sender: the last copy's
// release ends the stream.
template <class T>
struct SenderSide {
    explicit SenderSide(std::shared_ptr<ChannelState<T>> s) : st(std::move(s)) {}
    ~SenderSide() {
        std::lock_guard lk(st->mu);
        st->end_senders();
    }
    SenderSide(const SenderSide&) = delete;
    SenderSide& operator=(const SenderSide&) = delete;
    std::shared_ptr<ChannelState<T>> st;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct ChannelEnds {
    Sender<T> tx;
    Receiver<T> rx;
};

// A channel holding at most `capacity` values (`unbounded` for no limit).
// post() may queue `overflow` values beyond that. With `weight`, the queued
// values also weigh at most `max_bytes` together.
template <class T>
ChannelEnds<T> make_channel(std::size_t capacity, std::size_t overflow = 0, std::size_t max_bytes = unbounded,
                            std::function<std::size_t(const T&)> weight = {});

template <class T>
class Sender {
public:
    Sender() = default;  // connected to nothing: every send reports closed

    // Never waits. Moves from an rvalue only when the outcome is `sent`, so
    // the caller still holds it otherwise; an lvalue is copied.
    SendOutcome try_send(T&& v) const { return push(v, false); }
    SendOutcome try_send(const T& v) const {
        T copy(v);
        return push(copy, false);
    }
    // Never waits: a value that finds the channel full still queues behind
    // the others, up to the channel's overflow (then `full`). For producers
    // that must not wait and must not reorder, like GStreamer's threads.
    SendOutcome post(T&& v) const { return push(v, true); }
    SendOutcome post(const T& v) const {
        T copy(v);
        return push(copy, true);
    }
    // Waits for room. False when the receiver is or goes away meanwhile.
    boost::asio::awaitable<bool> send(T v) const {
        if (!side_) co_return false;
        auto st = side_->st;
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                switch (st->push(v, st->capacity)) {
                case SendOutcome::sent: co_return true;
                case SendOutcome::closed: co_return false;
                case SendOutcome::full: break;
                }
            }
            auto& s = *st;
            co_await detail::park_until(s.mu, s.senders,
                                        [&s] { return s.room() || s.receiver_gone || s.senders_gone; });
        }
    }

    // Ends the stream for every copy of this sender.
    void close() const {
        if (!side_) return;
        std::lock_guard lk(side_->st->mu);
        side_->st->end_senders();
    }
    bool receiver_gone() const {
        if (!side_) return true;
        std::lock_guard lk(side_->st->mu);
        return side_->st->receiver_gone;
    }
    void reset() { side_.reset(); }
    explicit operator bool() const { return side_ != nullptr; }

private:
    friend ChannelEnds<T> make_channel<T>(std::size_t, std::size_t, std::size_t, std::function<std::size_t(const T&)>);
    explicit Sender(std::shared_ptr<detail::SenderSide<T>> s) : side_(std::move(s)) {}
    SendOutcome push(T& v, bool overflow) const {
        if (!side_) return SendOutcome::closed;
        auto& st = *side_->st;
        std::lock_guard lk(st.mu);
        std::size_t limit = st.capacity;
        if (overflow) limit = st.capacity > unbounded - st.overflow ? unbounded : st.capacity + st.overflow;
        return st.push(v, limit);
    }
    std::shared_ptr<detail::SenderSide<T>> side_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;  // connected to nothing: at its end at once
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value; none at the end of the stream.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto st = st_;
        if (!st) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (auto v = st->pop()) co_return v;
                if (st->senders_gone || st->receiver_gone) co_return std::nullopt;
            }
            auto& s = *st;
            co_await detail::park_until(s.mu, s.receivers, [&s] { return s.readable(); });
        }
    }
    // Non-blocking: a value if one is queued now.
    std::optional<T> try_recv() {
        if (!st_) return std::nullopt;
        std::lock_guard lk(st_->mu);
        return st_->pop();
    }
    // For dedicated threads: blocks for the next value; none at the end.
    std::optional<T> recv_blocking() {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->mu);
        ++st_->blocked;
        st_->cv.wait(lk, [&] { return st_->readable(); });
        --st_->blocked;
        return st_->pop();
    }
    // The same, waiting at most `limit`: none on time-out too (ended() tells which).
    std::optional<T> recv_blocking_for(std::chrono::nanoseconds limit) {
        if (!st_) return std::nullopt;
        std::unique_lock lk(st_->mu);
        ++st_->blocked;
        st_->cv.wait_for(lk, limit, [&] { return st_->readable(); });
        --st_->blocked;
        return st_->pop();
    }
    // Completes when a value or the end may be there; takes nothing, so a
    // race of several waits loses no value.
    boost::asio::awaitable<void> wait_ready() {
        auto st = st_;
        if (!st) co_return;
        auto& s = *st;
        co_await detail::park_until(s.mu, s.receivers, [&s] { return s.readable(); });
    }
    // True once nothing is queued and no value can come any more.
    bool ended() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return st_->q.empty() && (st_->senders_gone || st_->receiver_gone);
    }
    // Lets go of the stream early: what is queued is dropped, senders see `closed`.
    void close() {
        if (!st_) return;
        std::deque<T> dropped;  // released outside the lock: values may own anything
        {
            std::lock_guard lk(st_->mu);
            st_->receiver_gone = true;
            dropped.swap(st_->q);
            st_->bytes = 0;
            st_->senders.wake_all();
            st_->wake_receivers();
        }
        st_.reset();
    }
    explicit operator bool() const { return st_ != nullptr; }

private:
    friend ChannelEnds<T> make_channel<T>(std::size_t, std::size_t, std::size_t, std::function<std::size_t(const T&)>);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : st_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
ChannelEnds<T> make_channel(std::size_t capacity, std::size_t overflow, std::size_t max_bytes,
                            std::function<std::size_t(const T&)> weight) {
    auto st = std::make_shared<detail::ChannelState<T>>(capacity, overflow, max_bytes, std::move(weight));
    return ChannelEnds<T>{Sender<T>(std::make_shared<detail::SenderSide<T>>(st)), Receiver<T>(st)};
}

}  // namespace rc_net
