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

// A client runtime with a few threads, like the program's.
class Client {
public:
    explicit Client(int threads = 2);
    ~Client();
    asio::io_context& ioc() { return ioc_; }
    asio::any_io_executor ex() { return ioc_.get_executor(); }

    // Runs a coroutine to its end; fails the test if it takes longer than the limit.
    template <class T>
    T run(asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto f = asio::co_spawn(ioc_, std::move(a), asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "coroutine did not finish in time";
            std::abort();
        }
        return f.get();
    }
    template <class T>
    std::future<T> spawn(asio::awaitable<T> a) {
        return asio::co_spawn(ioc_, std::move(a), asio::use_future);
    }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Polls a condition for up to a few seconds (server state settles asynchronously).
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

}  // namespace rc_test
