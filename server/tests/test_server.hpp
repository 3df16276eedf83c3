// Test harness: rc-signal in-process on 127.0.0.1 (its own thread and
// io_context), and a client io_context on which test coroutines run.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ql_test/poll.hpp"
#include "ql_test/runtime.hpp"
#include "signal_server.hpp"

namespace rc_test {

namespace asio = boost::asio;

class InProcServer {
public:
    explicit InProcServer(rc_signal::ServerOptions opts = {});
    ~InProcServer();
    std::uint16_t port() const { return port_; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
    const rc_signal::ServerStats& stats() const { return server_.stats(); }

private:
    asio::io_context ioc_{1};
    rc_signal::Server server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The client side's runtime is the tests' one.
using Client = ql_test::Runtime;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

using ql_test::eventually;

}  // namespace rc_test
