#include "rc_net/workers.hpp"

namespace rc_net {

void RunningCount::started() {
    std::lock_guard lk(mu_);
    ++n_;
}

void RunningCount::done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
}

bool RunningCount::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return n_ == 0; });
}

std::size_t RunningCount::running() {
    std::lock_guard lk(mu_);
    return n_;
}

namespace detail {

// Never destroyed: a worker may end during the process's exit.
RunningCount& worker_count() {
    static auto* c = new RunningCount;
    return *c;
}

}  // namespace detail

}  // namespace rc_net
