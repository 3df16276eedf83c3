// The channel family and the notification: ordering, bounds, the end of the
// stream, both kinds of receiver, lossless races, and lifetimes that outlast
// the runtimes that waited on them.
#include "rc_net/channel.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rc_net/async.hpp"
#include "rc_net/incoming.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rc_net::Incoming;
using rc_net::SendOutcome;

template <class F>
void spawn(asio::io_context& io, F f) {
    asio::co_spawn(io, std::move(f), asio::detached);
}

TEST(Channel, try_send_reports_full_at_capacity_and_closed_without_receiver) {
    auto [tx, rx] = rc_net::make_incoming();
    for (std::size_t i = 0; i < rc_net::incoming_capacity; ++i)
        ASSERT_EQ(tx.try_send(Incoming::Blob{}), SendOutcome::sent) << i;
    EXPECT_EQ(tx.try_send(Incoming::Blob{}), SendOutcome::full);
    Incoming kept = Incoming::Frame{{1, 2, 3}};
    EXPECT_EQ(tx.try_send(std::move(kept)), SendOutcome::full);
    EXPECT_EQ(kept, Incoming(Incoming::Frame{{1, 2, 3}}));  // still the caller's
    ASSERT_TRUE(rx.try_recv());
    EXPECT_EQ(tx.try_send(Incoming::Blob{}), SendOutcome::sent);
    rx.close();
    EXPECT_EQ(tx.try_send(std::move(kept)), SendOutcome::closed);
    EXPECT_EQ(kept, Incoming(Incoming::Frame{{1, 2, 3}}));
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_EQ(rc_net::Sender<int>{}.try_send(1), SendOutcome::closed);  // an end connected to nothing
}

TEST(Channel, post_queues_past_capacity_in_order_up_to_the_overflow) {
    auto [tx, rx] = rc_net::make_channel<int>(2, 3);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.post(i), SendOutcome::sent) << i;
    EXPECT_EQ(tx.post(5), SendOutcome::full);
    EXPECT_EQ(tx.try_send(5), SendOutcome::full);  // the capacity is still the bound for others
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.try_recv(), i);
    EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, queued_values_outlive_the_senders_then_the_stream_ends) {
    asio::io_context io;
    auto [tx, rx] = rc_net::make_channel<int>(4);
    {
        auto copy = tx;
        for (int i = 0; i < 4; ++i) ASSERT_EQ(copy.try_send(i), SendOutcome::sent);
        tx.reset();
    }
    std::vector<int> got;
    bool ended = false;
    spawn(io, [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
        ended = true;
    });
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(rx.ended());
}

TEST(Channel, close_by_one_sender_ends_the_stream_for_every_copy) {
    auto [tx, rx] = rc_net::make_channel<int>(rc_net::unbounded);
    auto other = tx;
    ASSERT_EQ(tx.try_send(1), SendOutcome::sent);
    tx.close();
    EXPECT_EQ(other.try_send(2), SendOutcome::closed);
    EXPECT_EQ(rx.recv_blocking(), 1);
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
    EXPECT_TRUE(rx.ended());
}

TEST(Channel, waiting_receiver_wakes_for_a_value_and_at_the_end) {
    asio::io_context io;
    auto [tx0, rx] = rc_net::make_channel<int>(8);
    std::optional<rc_net::Sender<int>> tx(std::move(tx0));
    std::vector<int> got;
    bool ended = false;
    spawn(io, [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
        ended = true;
    });
    io.poll();  // the receiver now waits
    ASSERT_FALSE(ended);
    tx->try_send(7);
    io.poll();
    EXPECT_EQ(got, std::vector<int>{7});
    tx.reset();
    io.run();
    EXPECT_TRUE(ended);
}

TEST(Channel, sender_waiting_for_room_resumes_on_room_and_sees_the_receiver_go) {
    asio::io_context io;
    auto [tx, rx0] = rc_net::make_channel<int>(1);
    std::optional<rc_net::Receiver<int>> rx(std::move(rx0));
    ASSERT_EQ(tx.try_send(0), SendOutcome::sent);
    std::vector<bool> outcomes;
    spawn(io, [&, tx = tx]() -> asio::awaitable<void> {
        outcomes.push_back(co_await tx.send(1));
        outcomes.push_back(co_await tx.send(2));
    });
    io.poll();
    EXPECT_TRUE(outcomes.empty());  // waiting for room
    EXPECT_EQ(rx->try_recv(), 0);
    io.poll();
    EXPECT_EQ(outcomes, std::vector<bool>{true});  // 1 went in, 2 waits
    rx.reset();
    io.run();
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(tx.receiver_gone());
}

// One producer thread, each kind of receiver: every value, in order.
TEST(Channel, values_from_another_thread_arrive_whole_and_in_order) {
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking receiver" : "task receiver");
        auto [tx, rx] = rc_net::make_channel<int>(16);
        std::thread producer([tx = std::move(tx)] {
            for (int i = 0; i < 5000; ++i)
                while (tx.try_send(i) == SendOutcome::full) std::this_thread::yield();
        });
        std::vector<int> got;
        if (blocking) {
            while (auto v = rx.recv_blocking()) got.push_back(*v);
        } else {
            asio::io_context io;
            spawn(io, [&]() -> asio::awaitable<void> {
                while (auto v = co_await rx.recv()) got.push_back(*v);
            });
            io.run();
        }
        producer.join();
        ASSERT_EQ(got.size(), 5000u);
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], i);
    }
}

TEST(Channel, blocking_receive_with_a_limit_times_out_then_tells_the_end) {
    auto [tx, rx] = rc_net::make_channel<int>(rc_net::unbounded);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_blocking_for(30ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    EXPECT_FALSE(rx.ended());
    std::thread later([&tx = tx] {
        std::this_thread::sleep_for(20ms);
        tx.try_send(5);
    });
    EXPECT_EQ(rx.recv_blocking_for(10s), 5);
    later.join();
    tx.reset();
    EXPECT_EQ(rx.recv_blocking_for(10s), std::nullopt);
    EXPECT_TRUE(rx.ended());
}

// A receive that loses a race is cancelled and takes nothing.
TEST(Channel, a_wait_that_loses_a_race_takes_no_value) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto [tx, rx] = rc_net::make_channel<int>(4);
    rc_net::Notification other;
    std::optional<std::size_t> winner_recv, winner_ready;
    spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await (rx.recv() || other.wait());
        winner_recv = r.index();
        asio::steady_timer t(io, 5ms);
        auto w = co_await (rx.wait_ready() || t.async_wait(asio::use_awaitable));
        winner_ready = w.index();
    });
    io.poll();
    other.notify();
    io.run();
    EXPECT_EQ(winner_recv, 1u);
    EXPECT_EQ(winner_ready, 1u);
    ASSERT_EQ(tx.try_send(3), SendOutcome::sent);
    EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Notification, wakes_every_waiter_and_later_waits_return_at_once) {
    asio::io_context io;
    rc_net::Notification n;
    int woken = 0;
    for (int i = 0; i < 3; ++i) spawn(io, [&]() -> asio::awaitable<void> {
        co_await n.wait();
        ++woken;
    });
    io.poll();
    EXPECT_EQ(woken, 0);
    std::thread([&] { n.notify(); }).join();
    io.run();
    EXPECT_EQ(woken, 3);
    spawn(io, [&]() -> asio::awaitable<void> {
        co_await n.wait();
        ++woken;
    });
    io.restart();
    io.run();
    EXPECT_EQ(woken, 4);
}

TEST(OneShot, releasing_the_sender_unfired_ends_the_wait) {
    asio::io_context io;
    auto shot = rc_net::make_oneshot();
    bool done = false;
    spawn(io, [&, rx = std::move(shot.rx)]() mutable -> asio::awaitable<void> {
        co_await rx.wait();
        done = true;
    });
    io.poll();
    EXPECT_FALSE(done);
    { auto gone = std::move(shot.tx); }
    io.run();
    EXPECT_TRUE(done);
}

// The fault this family exists for: waits of a runtime that is gone, and the
// last reference released on another thread afterwards, touch nothing of it
// (under the sanitizer a stale wait is a use after free), and the channels
// go on as if those waits had never been.
TEST(Lifetime, channels_and_notifications_outlive_the_runtime_that_waited_on_them) {
    auto [full_tx, full_rx] = rc_net::make_channel<int>(1);
    auto [empty_tx, empty_rx] = rc_net::make_channel<int>(1);
    auto n = std::make_shared<rc_net::Notification>();
    // Held by each parked wait: its count tells that the runtime ended them.
    auto token = std::make_shared<int>(0);
    {
        asio::io_context io;
        spawn(io, [&rx = empty_rx, token]() -> asio::awaitable<void> { (void)co_await rx.recv(); });
        spawn(io, [n, token]() -> asio::awaitable<void> { co_await n->wait(); });
        spawn(io, [tx = full_tx, token]() -> asio::awaitable<void> {
            co_await tx.send(1);
            co_await tx.send(2);  // waits for room
        });
        io.poll();
        EXPECT_EQ(token.use_count(), 4) << "all three should be parked";
    }  // the runtime goes with its three waits parked
    EXPECT_EQ(token.use_count(), 1) << "the runtime's end left a wait alive";
    std::optional<int> first, second, nine;
    rc_net::SendOutcome put{};
    std::thread([&] {
        n->notify();
        put = empty_tx.try_send(9);
        nine = empty_rx.try_recv();
        first = full_rx.try_recv();
        second = full_rx.try_recv();
        full_rx.close();
        empty_rx.close();
        full_tx.reset();
        empty_tx.reset();
    }).join();
    EXPECT_EQ(put, rc_net::SendOutcome::sent);
    EXPECT_EQ(nine, 9) << "the gone receiver's wait took the value";
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, std::nullopt) << "the send that waited for room died with its runtime";
    // A wait on a new runtime sees the notification at once.
    asio::io_context io;
    bool through = false;
    spawn(io, [n, &through]() -> asio::awaitable<void> {
        co_await n->wait();
        through = true;
    });
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(through);
    n.reset();
}

}  // namespace
