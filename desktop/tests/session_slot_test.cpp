// The session slot and the teardown, with real peer sessions.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <rc_net/session.hpp>
#include <rc_net/signal.hpp>

#include "account/presence.hpp"
#include "app.hpp"
#include "commands.hpp"

using namespace quorlink_desktop;
namespace asio = boost::asio;
using rc_net::Session;

namespace {

// Runs one coroutine on a small runtime and waits for it.
template <class F>
void run(F body) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread t([&] { io.run(); });
    auto done = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
    auto status = done.wait_for(std::chrono::seconds(60));
    // No io.stop(): the session's blocking pool still holds work on io for a
    // moment after an operation completes; run() returns once that is released.
    work.reset();
    if (status != std::future_status::ready) io.stop();
    t.join();
    ASSERT_EQ(status, std::future_status::ready) << "timed out";
    done.get();
}

asio::awaitable<std::shared_ptr<Session>> host_session() {
    auto opened = co_await Session::offer({});
    if (!opened) throw std::runtime_error(opened.error().message);
    co_return opened->session;
}

}  // namespace

TEST(SessionSlot, replace_session_installs_the_new_and_closes_the_old) {
    run([](asio::any_io_executor) -> asio::awaitable<void> {
        App app;
        auto a = co_await host_session();
        auto b = co_await host_session();
        co_await replace_session(app, a);  // empty slot: nothing to close
        EXPECT_EQ(app.session.get(), a);
        EXPECT_FALSE(a->is_closed());
        EXPECT_TRUE(session_active(app));
        co_await replace_session(app, b);
        EXPECT_EQ(app.session.get(), b);
        EXPECT_TRUE(a->is_closed());
        EXPECT_FALSE(b->is_closed());
        // closed by its peer but still in the slot: not active
        (void)co_await b->close();
        EXPECT_EQ(app.session.get(), b);
        EXPECT_FALSE(session_active(app));
        EXPECT_FALSE(engine_status(app)["session_active"].get<bool>());
    });
}

TEST(SessionSlot, net_stop_tears_down_in_order_and_twice_is_harmless) {
    run([](asio::any_io_executor) -> asio::awaitable<void> {
        App app;
        auto s = co_await host_session();
        co_await replace_session(app, s);
        app.reconnect.set(ReconnectSpec{ReconnectSpec::Code{"ABC123"}});
        app.device_ticket.set("ticket");
        auto shot = rc_net::make_oneshot();
        app.cancel.set(std::move(shot.tx));
        std::vector<std::string> order;
        // Releasing the pending connect and the guard runs these; they see what was already torn down.
        app.pending_device.set(std::shared_ptr<rc_net::signal::DevicePending>(
            static_cast<rc_net::signal::DevicePending*>(nullptr), [&](auto*) {
                order.push_back("pending_device");
                EXPECT_FALSE(app.reconnect.get());
                EXPECT_FALSE(app.device_ticket.get());
                EXPECT_EQ(app.host_gen->load(), 1u);
                EXPECT_TRUE(shot.rx.done());
                EXPECT_GT(app.device_ws.get().use_count(), 0);  // the test's handles hold no object
                EXPECT_EQ(app.session.get(), s);
            }));
        app.device_ws.set(std::shared_ptr<rc_net::signal::DeviceWsGuard>(
            static_cast<rc_net::signal::DeviceWsGuard*>(nullptr), [&](auto*) {
                order.push_back("device_ws");
                EXPECT_EQ(app.pending_device.get().use_count(), 0);
                EXPECT_EQ(app.session.get(), s);
                EXPECT_FALSE(s->is_closed());
            }));
        // An advertising host stays advertised.
        auto presence = rc_net::signal::make_host_channels();
        app.presence_tx.set(std::make_shared<PresenceTx>(PresenceTx{std::move(presence.cmd_tx)}));
        auto presence_before = app.presence_tx.get();
        EXPECT_NE(presence_before, nullptr);
        co_await net_stop(app);
        EXPECT_EQ(order, (std::vector<std::string>{"pending_device", "device_ws"}));
        EXPECT_EQ(app.session.get(), nullptr);
        EXPECT_TRUE(s->is_closed());
        EXPECT_FALSE(app.cancel.take().has_value());
        EXPECT_EQ(app.presence_tx.get(), presence_before);

        co_await net_stop(app);  // nothing left: only the generation moves
        EXPECT_EQ(app.host_gen->load(), 2u);
        EXPECT_EQ(order.size(), 2u);
    });
}

TEST(SessionSlot, net_stop_command_runs_as_a_task_and_answers_null) {
    struct Waiting : shell::Reply {
        std::promise<std::string> answer;
        void resolve(const nlohmann::ordered_json& v) override { answer.set_value(v.dump()); }
        void resolve_bytes(std::vector<std::uint8_t>) override { answer.set_value("bytes"); }
        void reject(std::string m) override { answer.set_value("error: " + m); }
    };
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread t([&] { io.run(); });
    AppHandle h{std::make_shared<App>(), &io, nullptr, nullptr};
    auto reply = std::make_shared<Waiting>();
    auto answer = reply->answer.get_future();
    EXPECT_TRUE(invoke_handler(h, {"net_stop", nlohmann::json::object(), reply}));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "null");
    EXPECT_EQ(h.state->host_gen->load(), 1u);
    work.reset();
    t.join();
}
