// A test's side of rc-signal's WebSocket: open, send, and what comes next,
// with errors thrown so that scripts read straight.
#pragma once

#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "rc_net/signal_ws.hpp"

namespace rc_test {

using rc_net::signal::Msg;
using rc_net::signal::Ws;

inline boost::asio::awaitable<Ws> open(const std::string& url) {
    auto ws = co_await rc_net::signal::connect_ws(url);
    if (!ws) throw std::runtime_error(ws.error().message);
    co_return std::move(*ws);
}

inline boost::asio::awaitable<void> put(Ws& ws, const Msg& m) {
    auto r = co_await rc_net::signal::send(ws, m);
    if (!r) throw std::runtime_error(r.error().message);
}
// g++ 12 destroys a braced temporary inside a co_await expression twice; name it first.
#define PUT(ws, ...)                  \
    do {                              \
        Msg put_m_ = __VA_ARGS__;     \
        co_await put(ws, put_m_);     \
    } while (0)

// What the next message looks like, in a form a table can compare.
inline boost::asio::awaitable<std::string> outcome(Ws& ws) {
    auto m = co_await rc_net::signal::recv(ws);
    if (!m) co_return "failed:" + m.error().message;
    if (auto* e = m->get_if<Msg::Error>()) co_return "error:" + e->reason;
    if (auto* c = m->get_if<Msg::ConnectResult>()) co_return fmt::format("connect-result:{}{}", c->ok ? "ok" : "", c->reason);
    co_return std::string(m->type());
}

template <class T>
boost::asio::awaitable<T> expect(Ws& ws) {
    auto m = co_await rc_net::signal::recv(ws);
    if (!m) throw std::runtime_error("recv: " + m.error().message);
    auto* p = m->template get_if<T>();
    if (!p) {
        auto* e = m->template get_if<Msg::Error>();
        throw std::runtime_error(fmt::format("expected another message than {}{}", m->type(), e ? " " + e->reason : ""));
    }
    co_return *p;
}

}  // namespace rc_test
