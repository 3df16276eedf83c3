// The program's dedicated threads (encode, capture, input injection, viewer
// decode, the teardown of a connection): started detached, but counted, so
// that the end of a run (the program's quit, a test's teardown) can wait for
// every one of them before the runtime they report to goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace rc_net {

// How many of something run now; waitable until none does. Thread safe.
class RunningCount {
public:
    void started();
    void done();
    // False when some still run after `limit`.
    bool wait_idle(std::chrono::milliseconds limit);
    std::size_t running();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t n_ = 0;
};

namespace detail {
RunningCount& worker_count();
}  // namespace detail

// Starts body on a new thread of its own. Never waits.
template <class F>
void spawn_worker(F body) {
    auto& count = detail::worker_count();
    count.started();
    try {
        std::thread([body = std::move(body), &count]() mutable {
            {
                // What the body holds goes before the count says it has ended.
                F run = std::move(body);
                run();
            }
            count.done();
        }).detach();
    } catch (...) {
        count.done();
        throw;
    }
}

// Waits until every worker started so far has returned; false when some
// still run after `limit`.
inline bool wait_workers(std::chrono::milliseconds limit) { return detail::worker_count().wait_idle(limit); }
inline std::size_t workers_running() { return detail::worker_count().running(); }

}  // namespace rc_net
