#include "rc_net/park.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rc_net::detail {

namespace asio = boost::asio;

// The wake-up of one wait: made on the waiter's executor, in the waiter's
// frame, so it never outlives the runtime it belongs to.
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waker {
    std::mutex mu;
    Bell* bell = nullptr;  // none once the wait is over
    bool listed = false;   // guarded by the owner's mutex

    void ring() {
        std::lock_guard lk(mu);
        // Capacity 1: a ring before the waiter reaches its receive is kept.
        if (bell) bell->try_send(boost::system::error_code{});
    }
};

void WaitList::wake_all() {
    for (auto& w : waiters_) {
        w->listed = false;
        w->ring();
    }
    waiters_.clear();
}

WaitList::Entry WaitList::add(std::shared_ptr<Waker> w) {
    w->listed = true;
    return waiters_.insert(waiters_.end(), std::move(w));
}

void WaitList::remove(Entry e) {
    if (!(*e)->listed) return;
    (*e)->listed = false;
    waiters_.erase(e);
}

// Ends a wait however it ends (woken, cancelled, or its frame destroyed
// with its runtime): the bell is unhooked before it goes, the entry leaves
// the list.
class ParkGuard {
public:
    ParkGuard(std::mutex& mu, WaitList& list, std::shared_ptr<Waker> w, WaitList::Entry e)
        : mu_(mu), list_(list), w_(std::move(w)), e_(e) {}
    ParkGuard(const ParkGuard&) = delete;
    ParkGuard& operator=(const ParkGuard&) = delete;
    ~ParkGuard() {
        {
            std::lock_guard lk(w_->mu);
            w_->bell = nullptr;
        }
        std::lock_guard lk(mu_);
        if (w_->listed) list_.remove(e_);
    }

private:
    std::mutex& mu_;
    WaitList& list_;
    std::shared_ptr<Waker> w_;
    WaitList::Entry e_;
};

asio::awaitable<void> park(std::mutex& mu, WaitList& list, bool (*ready)(const void*), const void* ctx) {
    Bell bell(co_await asio::this_coro::executor, 1);
    auto w = std::make_shared<Waker>();
    w->bell = &bell;
    WaitList::Entry entry;
    {
        std::lock_guard lk(mu);
        if (ready(ctx)) co_return;
        entry = list.add(w);
    }
    ParkGuard guard(mu, list, w, entry);
    co_await bell.async_receive(asio::use_awaitable);
}

}  // namespace rc_net::detail
