// The harness in-process: how it shows a share code, and its loop against the
// page's teardown with a real rc-signal on loopback, real peer sessions and
// the log file read back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <rc_net/session.hpp>
#include <rc_net/signal.hpp>
#include <rc_net/workers.hpp>

#include "app.hpp"
#include "filelog.hpp"
#include "harness.hpp"
#include "runtime.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/support.hpp"
#include "test_server.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

using ql_test::eventually;

TEST(MaskCode, keeps_first_and_last_symbol_and_the_blanks_around) {
    struct Case {
        std::string code, shown;
    } cases[] = {
        {"QK7M2Z", "Q****Z"}, {"ABC", "A*C"},    {"AB", "**"},         {"A", "*"},
        {"", ""},             {"  ", "  "},      {" QK7M2Z\t", " Q****Z\t"}, {"ÄBCDÉ", "Ä***É"},
        {"X Y Z", "X***Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(quorlink_desktop::mask_code(c.code), c.shown) << c.code;
}

// The settings of one run and the program's runtime and state; the log file
// is read back to see what the harness did.
class HarnessFlow : public ::testing::Test {
protected:
    void start(const char* variable, const std::string& code, const std::string& url, HarnessTimings t = {}) {
        env_.emplace_back(std::make_unique<ql_test::ScopedEnv>("RC_LOG_FILE", (tmp_.path() / "quorlink.log").string()));
        env_.emplace_back(std::make_unique<ql_test::ScopedEnv>("RC_SIGNAL_URL", url));
        env_.emplace_back(std::make_unique<ql_test::ScopedEnv>("RC_SYNTH_CAPTURE", "1"));
        env_.emplace_back(std::make_unique<ql_test::ScopedEnv>("RC_SYNTH_SIZE", "640x400"));
        env_.emplace_back(std::make_unique<ql_test::ScopedEnv>("RC_DEMO_REPORT", std::nullopt));
        env_.emplace_back(std::make_unique<ql_test::ScopedEnv>("RC_AUTOHOST", std::nullopt));
        env_.emplace_back(std::make_unique<ql_test::ScopedEnv>("RC_AUTOVIEW", std::nullopt));
        env_.emplace_back(std::make_unique<ql_test::ScopedEnv>(variable, code));
        filelog::init();
        asio::co_spawn(runtime_.context(), harness(handle_, t), asio::detached);
    }
    // A host pipeline's threads use the runtime: they end before it goes.
    void TearDown() override {
        net_stop_now();
        app().host_gen->fetch_add(1);
        EXPECT_TRUE(rc_net::wait_workers(10s)) << rc_net::workers_running() << " worker threads still run";
    }
    std::string log() const { return ql_test::read_file(tmp_.path() / "quorlink.log"); }
    std::size_t count(const std::string& part) const { return count_of(log(), part); }
    void net_stop_now() { asio::co_spawn(runtime_.context(), net_stop(app()), asio::use_future).get(); }
    App& app() { return *handle_.state; }

    ql_test::TempDir tmp_;
    std::vector<std::unique_ptr<ql_test::ScopedEnv>> env_;
    rc_test::InProcServer server_;
    rc_test::Client client_;
    Runtime runtime_{2};
    AppHandle handle_{std::make_shared<App>(), &runtime_.context()};
};

TEST_F(HarnessFlow, net_stop_cancels_the_waiting_host_and_ends_its_session_and_the_loop_listens_again) {
    start("RC_AUTOHOST", " FLOW42 ", server_.url());
    const std::string announce = "[harness] autohost: sharing under code  F****2 \n";
    ASSERT_TRUE(eventually([&] { return count(announce) == 1; }, 10s, 20ms)) << log();

    // Cancelled while waiting for a viewer: a failure, then a new announcement after the pause.
    ASSERT_TRUE(eventually([&] { return server_.stats().waiting == 1; }, 10s, 20ms));
    net_stop_now();
    ASSERT_TRUE(eventually([&] { return count("[harness] autohost failed: cancelled\n") == 1; }, 5s, 20ms)) << log();
    auto failed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return count(announce) == 2; }, 10s, 20ms)) << log();
    EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 1500ms) << "the 2 s pause after a failure";

    // A viewer with the trimmed code joins; net_stop ends the session and the loop re-listens at once.
    auto viewer = client_.start(rc_net::signal::viewer_via_signal(server_.url(), "FLOW42"));
    ASSERT_TRUE(eventually([&] { return count("[harness] autohost: viewer connected\n") == 1; }, 60s, 20ms)) << log();
    auto joined = viewer.get();
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_TRUE(app().session.get());
    net_stop_now();
    ASSERT_TRUE(eventually([&] { return count(announce) == 3; }, 10s, 20ms)) << log();
    EXPECT_EQ(count("[harness] autohost: session ended - re-listening\n"), 1u) << log();
    EXPECT_EQ(count("[harness] autohost failed"), 1u) << "no failure and no pause between " << log();

    client_.run(joined->session->close());
    net_stop_now();  // leaves the loop in its pause, holding no session
    ASSERT_TRUE(eventually([&] { return count("[harness] autohost failed: cancelled\n") == 2; }, 5s, 20ms)) << log();
}

TEST_F(HarnessFlow, a_connected_viewer_keeps_the_trimmed_code_as_its_redial_target) {
    start("RC_AUTOVIEW", "\tVIEW77 ", server_.url());
    auto host = client_.start(rc_net::signal::host_via_signal(server_.url(), "VIEW77"));
    ASSERT_TRUE(eventually([&] { return count("[harness] autoview: connected\n") == 1; }, 60s, 20ms)) << log();
    EXPECT_EQ(count("[harness] autoview: connecting to code \tV****7  (attempt 1)\n"), 1u) << log();
    auto hosted = host.get();
    ASSERT_TRUE(hosted) << hosted.error().message;
    auto target = app().reconnect.get();
    ASSERT_TRUE(target);
    auto* code = std::get_if<ReconnectSpec::Code>(&target->target);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->code, "VIEW77");
    EXPECT_TRUE(app().session.get());
    client_.run(hosted->session->close());
    net_stop_now();
}

TEST_F(HarnessFlow, a_viewer_gives_up_after_fifteen_failed_attempts) {
    // A port nobody listens on: every attempt fails at once.
    std::string url;
    {
        rc_test::InProcServer gone;
        url = gone.url();
    }
    start("RC_AUTOVIEW", "GONE99", url, HarnessTimings{100ms});
    ASSERT_TRUE(eventually([&] { return count("[harness] autoview failed: ") == 15; }, 45s, 20ms)) << log();
    std::this_thread::sleep_for(500ms);  // past the last pause: no sixteenth attempt
    EXPECT_EQ(count("[harness] autoview: connecting to code G****9 (attempt "), 15u) << log();
    EXPECT_EQ(count("(attempt 15)\n"), 1u);
    EXPECT_EQ(count("[harness] autoview failed: "), 15u);
}

}  // namespace
