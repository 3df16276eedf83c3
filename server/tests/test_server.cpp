#include "test_server.hpp"

#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rc_test {

InProcServer::InProcServer(rc_signal::ServerOptions opts) : server_(ioc_, std::move(opts)) {
    auto p = server_.listen();
    if (!p) throw std::runtime_error(p.error().message);
    port_ = *p;
    thread_ = std::thread([this] { ioc_.run(); });
}

InProcServer::~InProcServer() {
    asio::post(ioc_, [this] { server_.stop(); });
    asio::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace rc_test
