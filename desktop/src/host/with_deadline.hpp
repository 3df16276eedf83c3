// Runs a call that has no timeout of its own (opening an X display blocks as
// long as the server does not answer) on a helper thread, and waits for it
// up to a deadline. An overrunning call is left behind; its result is
// destroyed on the helper thread when it finally returns. While one is left
// behind no new helper is started: a server that does not answer would
// otherwise gather a blocked thread per retry.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace quorlink_desktop::host {

namespace detail {
// Helpers whose callers gave up on them and that have not returned yet.
inline std::atomic<int>& abandoned_helpers() {
    static std::atomic<int> n{0};
    return n;
}
}  // namespace detail

template <class Fn>
auto with_deadline(Fn fn, std::chrono::milliseconds deadline) -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    if (detail::abandoned_helpers().load(std::memory_order_acquire) > 0) return std::nullopt;
    constexpr int returned = 1, abandoned = 2;
    struct Call {
        std::promise<R> promise;
        std::atomic<int> state{0};
    };
    auto call = std::make_shared<Call>();
    auto result = call->promise.get_future();
    std::thread([call, fn = std::move(fn)]() mutable {
        call->promise.set_value(fn());
        // The second of the two marks takes the abandoned helper off the count.
        if (call->state.fetch_or(returned) & abandoned) detail::abandoned_helpers().fetch_sub(1);
    }).detach();
    if (result.wait_for(deadline) != std::future_status::ready) {
        detail::abandoned_helpers().fetch_add(1);
        if (call->state.fetch_or(abandoned) & returned) detail::abandoned_helpers().fetch_sub(1);
        return std::nullopt;
    }
    return result.get();
}

}  // namespace quorlink_desktop::host
