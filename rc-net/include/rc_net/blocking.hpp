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
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rc_net/workers.hpp"

namespace rc_net {

boost::asio::thread_pool& blocking_pool();

// Waits until no blocking work is in flight; false when some still runs
// after `limit`.
bool wait_blocking_idle(std::chrono::milliseconds limit);

namespace detail {
RunningCount& blocking_in_flight();
}  // namespace detail

// Not a coroutine itself (g++ 12 mishandles lambda captures in coroutine
// frames).
template <class F>
auto run_blocking(F f) {
    namespace asio = boost::asio;
    using R = decltype(f());
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [](auto handler, F f) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            detail::blocking_in_flight().started();
            asio::post(blocking_pool(), [f = std::optional<F>(std::move(f)), h = std::move(handler),
                                         work = std::move(work)]() mutable {
                R r = (*f)();
                f.reset();
                auto ex = work.get_executor();
                // The guard travels with the result: released on the pool
                // thread it could touch an io_context the resumed caller has
                // already destroyed.
                asio::dispatch(ex, [h = std::move(h), r = std::move(r), work = std::move(work)]() mutable {
                    std::move(h)(std::move(r));
                });
                detail::blocking_in_flight().done();
            });
        },
        asio::use_awaitable, std::move(f));
}

}  // namespace rc_net
