// The waiting core of the program's channels and notifications.
//
// An object that coroutines wait on (a channel, a notification) keeps a
// WaitList under its own mutex. A waiting coroutine parks on that list with
// park(); the object wakes it when its state changes. The object itself is
// bound to no executor: each wait makes its wake-up on the waiter's own
// executor and releases it when the wait ends, so the object may live on
// (and be destroyed on any thread) after every runtime that waited on it has
// gone. A parked wait is cancellable (operation_aborted); after a wake-up the
// waiter looks at the object's state again, so a wake-up never carries a
// value that a cancelled waiter could lose.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace rc_net::detail {

struct Waker;

// Guarded by the owner's mutex.
class WaitList {
public:
    // Wakes every parked waiter. Call with the owner's mutex held.
    void wake_all();
    bool empty() const { return waiters_.empty(); }

    // park()'s own bookkeeping, under the owner's mutex.
    using Entry = std::list<std::shared_ptr<Waker>>::iterator;
    Entry add(std::shared_ptr<Waker> w);
    void remove(Entry e);

private:
    std::list<std::shared_ptr<Waker>> waiters_;
};

// Parks the calling coroutine on `list` unless ready(ctx) holds; the check
// and the parking happen under `mu`. Completes when woken (the condition may
// no longer hold by then) or at once when ready; throws operation_aborted
// when the wait is cancelled.
boost::asio::awaitable<void> park(std::mutex& mu, WaitList& list, bool (*ready)(const void*), const void* ctx);

template <class Ready>
boost::asio::awaitable<void> park_until(std::mutex& mu, WaitList& list, Ready ready) {
    co_await park(mu, list, [](const void* c) { return (*static_cast<const Ready*>(c))(); }, &ready);
}

}  // namespace rc_net::detail
