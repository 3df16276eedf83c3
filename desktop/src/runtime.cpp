#include "runtime.hpp"

#include <algorithm>

#include <rc_net/blocking.hpp>

namespace quorlink_desktop {

Runtime::Runtime(unsigned threads) : io_(), work_(io_.get_executor()) {
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    stop();
    // Blocking work of a session hands its result back to this context: it
    // must not be gone by then.
    (void)rc_net::wait_blocking_idle(std::chrono::seconds(30));
}

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

}  // namespace quorlink_desktop
