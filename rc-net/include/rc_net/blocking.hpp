// The blocking pool: work that may wait (GStreamer state changes, webrtcbin
// calls, queries) runs here, off the asynchronous runtime's threads.
//
// run_blocking(f) runs f on the pool and resumes the awaiting coroutine on
// its own executor with f's result. What f holds is released on the pool
// before the caller resumes, so the pool keeps nothing that could outlive the
// caller's runtime. Work in flight is counted: a runtime may be destroyed
// only once the work it awaits has handed its result back (wait_blocking_idle).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rc_net/error.hpp"
#include "rc_net/workers.hpp"

namespace rc_net {

boost::asio::thread_pool& blocking_pool();

// Waits until no blocking work is in flight; false when some still runs
// after `limit`.
bool wait_blocking_idle(std::chrono::milliseconds limit);

namespace detail {
RunningCount& blocking_in_flight();
}  // namespace detail

namespace detail {

template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// What an awaiting caller that gave up receives: "cancelled" for the
// program's results, an empty value otherwise.
template <class R>
R cancelled_value() {
    if constexpr (is_expected<R>::value) {
        using E = typename R::error_type;
        if constexpr (std::is_constructible_v<E, Error>) return std::unexpected(E(Error{"cancelled"}));
        else return std::unexpected(E{});
    } else {
        return R{};
    }
}

// Whoever comes first, the work or a cancellation, completes the caller.
template <class H, class Work>
struct BlockingWaiter {
    std::mutex mu;
    std::optional<H> handler;
    std::optional<Work> work;
    std::optional<std::pair<H, Work>> take() {
        std::lock_guard lk(mu);
        if (!handler) return std::nullopt;
        std::pair<H, Work> out{std::move(*handler), std::move(*work)};
        handler.reset();
        work.reset();
        return out;
    }
};

}  // namespace detail

// Not a coroutine itself (g++ 12 mishandles lambda captures in coroutine
// frames). A caller that is cancelled while it waits (the losing side of a
// race, a deadline) resumes at once with the cancelled value; the work goes
// on to its end on the pool and its result is dropped there.
template <class F>
auto run_blocking(F f) {
    namespace asio = boost::asio;
    using R = decltype(f());
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [](auto handler, F f) {
            using H = decltype(handler);
            auto ex = asio::get_associated_executor(handler);
            using Work = asio::executor_work_guard<decltype(ex)>;
            using Waiter = detail::BlockingWaiter<H, Work>;
            auto waiter = std::make_shared<Waiter>();
            waiter->work.emplace(asio::make_work_guard(ex));
            auto slot = asio::get_associated_cancellation_slot(handler);
            waiter->handler.emplace(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([waiter](asio::cancellation_type type) {
                    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                                 asio::cancellation_type::total)) == asio::cancellation_type::none)
                        return;
                    auto taken = waiter->take();
                    if (!taken) return;
                    auto ex = taken->second.get_executor();
                    // Posted, not run here: completing clears the slot this runs from.
                    asio::post(ex, [taken = std::move(*taken)]() mutable {
                        asio::get_associated_cancellation_slot(taken.first).clear();
                        std::move(taken.first)(detail::cancelled_value<R>());
                    });
                });
            }
            detail::blocking_in_flight().started();
            asio::post(blocking_pool(), [f = std::optional<F>(std::move(f)), waiter]() mutable {
                R r = (*f)();
                f.reset();
                if (auto taken = waiter->take()) {
                    auto ex = taken->second.get_executor();
                    // The guard travels with the result: released on the pool
                    // thread it could touch an io_context the resumed caller
                    // has already destroyed.
                    asio::dispatch(ex, [taken = std::move(*taken), r = std::move(r)]() mutable {
                        asio::get_associated_cancellation_slot(taken.first).clear();
                        std::move(taken.first)(std::move(r));
                    });
                }
                // A result nobody waits for any more is dropped here, on the pool.
                detail::blocking_in_flight().done();
            });
        },
        asio::use_awaitable, std::move(f));
}

}  // namespace rc_net
