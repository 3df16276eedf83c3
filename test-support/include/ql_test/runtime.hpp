// The one test runtime: a multi-threaded io_context like the program's, on
// which tests run coroutines and wait for them from the test's thread.
//
// It ends only after what ran on it has finished: the dedicated threads of
// pipelines first (they report to it), then its own threads, then the
// blocking work it awaits (which hands results back to it). A test that
// leaves a thread running fails.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ql_test {

class Runtime {
public:
    explicit Runtime(int threads = 4);
    virtual ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor ex() { return io_.get_executor(); }

    // Runs a coroutine on the runtime and waits for it on this thread;
    // throws when it takes longer than `limit`.
    template <class T>
    T run(boost::asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto fut = start(std::move(aw));
        if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
        return fut.get();
    }
    // Starts a coroutine; the future tells when it is done.
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> aw) {
        return boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    }

protected:
    // Stops the runtime as the destructor does; derived runtimes call it
    // after their own teardown. A second call does nothing.
    void shut_down();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    bool down_ = false;
};

}  // namespace ql_test
