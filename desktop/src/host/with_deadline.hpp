// Runs a call that has no timeout of its own (opening an X display blocks as
// long as the server does not answer) on a helper thread, and waits for it
// up to a deadline. An overrunning call is left behind; its result is
// destroyed on the helper thread when it finally returns.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace quorlink_desktop::host {

template <class Fn>
auto with_deadline(Fn fn, std::chrono::milliseconds deadline) -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto result = promise->get_future();
    std::thread([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); }).detach();
    if (result.wait_for(deadline) != std::future_status::ready) return std::nullopt;
    return result.get();
}

}  // namespace quorlink_desktop::host
