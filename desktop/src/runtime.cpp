#include "runtime.hpp"

#include <algorithm>

namespace quorlink_desktop {

Runtime::Runtime(unsigned threads) : io_(), work_(io_.get_executor()) {
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

}  // namespace quorlink_desktop
