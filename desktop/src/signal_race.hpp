// Rendezvous through the signaling server that a later one, or net_stop, can
// cancel: each installs a fresh one-shot in App.cancel (releasing the one
// there, which cancels whoever waited on it) and races its flow against it.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <rc_net/async.hpp>
#include <rc_net/error.hpp>
#include <rc_net/signal.hpp>

#include "app.hpp"

namespace quorlink_desktop {

// Puts a new one-shot into App.cancel and gives back its receiver.
inline rc_net::OneShotReceiver install_cancel(App& app) {
    auto shot = rc_net::make_oneshot();
    // The replaced sender is released here, outside the lock's scope of use.
    auto old = app.cancel.replace(std::optional<rc_net::OneShotSender>(std::move(shot.tx)));
    old.reset();
    return std::move(shot.rx);
}

// Empties App.cancel if it still holds the sender of `rx`; a newer one stays.
inline void clear_own_cancel(App& app, const rc_net::OneShotReceiver& rx) {
    std::optional<rc_net::OneShotSender> mine;
    app.cancel.with([&](std::optional<rc_net::OneShotSender>& tx) {
        if (tx && tx->pairs_with(rx)) mine = std::exchange(tx, std::nullopt);
    });
}

// The rendezvous's own result, or none when the cancel receiver completed
// first (fired, or its sender released); neither side has priority.
template <class T>
boost::asio::awaitable<std::optional<rc_net::Result<T>>> signal_race(boost::asio::awaitable<rc_net::Result<T>> flow,
                                                                      rc_net::OneShotReceiver rx) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto cancelled = rx.wait();
    auto race = co_await (std::move(flow) || std::move(cancelled));
    if (race.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(race));
}

// The whole cancellable rendezvous: install, make the flow, race, clear the
// own one-shot when the flow decided. Fails with "cancelled" when the
// one-shot won. The flow is made after the install, so what it reads of the
// state is never older than a stop that can still cancel it.
template <class Make>
std::invoke_result_t<Make&> cancellable_made(App& app, Make make) {
    auto rx = install_cancel(app);
    auto probe = rx;  // the same one-shot, kept for the identity check
    auto raced = signal_race(make(), std::move(rx));
    auto got = co_await std::move(raced);
    if (!got) co_return rc_net::fail("cancelled");
    clear_own_cancel(app, probe);
    co_return std::move(*got);
}

// The same for a flow already made.
template <class T>
boost::asio::awaitable<rc_net::Result<T>> cancellable(App& app, boost::asio::awaitable<rc_net::Result<T>> flow) {
    return cancellable_made(app, [f = std::move(flow)]() mutable { return std::move(f); });
}

}  // namespace quorlink_desktop
