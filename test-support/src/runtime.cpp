#include "ql_test/runtime.hpp"

#include <gtest/gtest.h>
#include <rc_net/blocking.hpp>
#include <rc_net/workers.hpp>

namespace ql_test {

using namespace std::chrono_literals;

Runtime::Runtime(int threads) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shut_down(); }

void Runtime::shut_down() {
    if (down_) return;
    down_ = true;
    EXPECT_TRUE(rc_net::wait_workers(10s)) << rc_net::workers_running() << " worker threads still run";
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    EXPECT_TRUE(rc_net::wait_blocking_idle(30s)) << "blocking work still in flight";
}

}  // namespace ql_test
