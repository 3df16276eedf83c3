// The watchdog's decision as a table of stamps, and its check against a
// shell that answers, fails or stays silent.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ql_test/support.hpp"
#include "watchdog.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t T = 1'765'000'000'000;  // some wall-clock instant

TEST(WatchdogDecision, reloads_only_when_frames_flow_and_the_page_stalled_and_the_last_reload_is_old) {
    struct Case {
        const char* what;
        std::uint64_t stored, pulled, now, last_reload;
        std::optional<std::uint64_t> gap_s;
    };
    const Case cases[] = {
        {"no viewer since start-up", 0, 0, T, 0, std::nullopt},
        {"frames but never pulled", T - 100, 0, T, 0, std::nullopt},
        {"pulled but no frame stored", 0, T - 10'000, T, 0, std::nullopt},
        {"frames flowing, first reload", T - 2'999, T - 10'000, T, 0, 10},
        {"frames stopped too", T - 3'000, T - 10'000, T, 0, std::nullopt},
        {"pull gap 6000 ms", T - 100, T - 6'000, T, 0, std::nullopt},
        {"pull gap 6001 ms", T - 100, T - 6'001, T, 0, 6},
        {"6999 ms rounds down", T - 100, T - 6'999, T, 0, 6},
        {"reload 60000 ms ago", T - 100, T - 9'000, T, T - 60'000, std::nullopt},
        {"reload 60001 ms ago", T - 100, T - 9'000, T, T - 60'001, 9},
        {"clock back behind the frame: flowing", T + 5'000, T - 7'000, T, 0, 7},
        {"clock back behind the pull: recent", T - 100, T + 1'000, T, 0, std::nullopt},
        {"clock back behind the last reload", T - 100, T - 9'000, T, T + 1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(watchdog::reload_due(c.stored, c.pulled, c.now, c.last_reload), c.gap_s) << c.what;
}

// A shell whose window "main" answers as the case says, from another thread
// as the GTK thread would; `silent` never answers.
class FakeShell : public shell::Shell {
public:
    std::optional<rc_net::Result<std::string>> url;
    rc_net::Result<void> navigate_result;
    bool silent = false;
    std::vector<std::string> navigated;

    ~FakeShell() override {
        for (auto& t : threads_) t.join();
    }
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    void webview_url(std::string label, UrlDone done) override {
        EXPECT_EQ(label, "main");
        if (silent) return;
        threads_.emplace_back([done = std::move(done), u = url] { done(u); });
    }
    void navigate(std::string label, std::string to, NavigateDone done) override {
        EXPECT_EQ(label, "main");
        navigated.push_back(std::move(to));
        threads_.emplace_back([done = std::move(done), r = navigate_result] { done(r); });
    }

private:
    std::vector<std::thread> threads_;
};

const std::string stall_line =
    "[watchdog] webview stopped pulling for 8s while frames flow - reloading UI (WebContent likely died)";

TEST(WatchdogCheck, logs_each_outcome_and_spaces_reloads_by_60_s_whether_or_not_the_first_worked) {
    const std::string page = "quorlink://localhost/index.html";
    struct Case {
        const char* what;
        std::optional<rc_net::Result<std::string>> url;
        rc_net::Result<void> navigate;
        bool silent;
        std::vector<std::string> lines;  // of one reload
        bool navigates;
    };
    const Case cases[] = {
        {"reloaded", rc_net::Result<std::string>(page), {}, false, {stall_line}, true},
        {"no window", std::nullopt, {}, false, {stall_line}, false},
        {"url fails", rc_net::Result<std::string>(rc_net::fail("no page")), {}, false,
         {stall_line, "[watchdog] webview url unavailable: no page"}, false},
        {"navigation fails", rc_net::Result<std::string>(page), rc_net::fail("refused"), false,
         {stall_line, "[watchdog] webview reload failed: refused"}, true},
        {"shell silent", std::nullopt, {}, true,
         {stall_line, "[watchdog] webview url unavailable: the shell did not answer within 50 ms"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Before the shell: its late answers hold channels of this context.
        asio::io_context io;
        FakeShell fake;
        fake.url = c.url;
        fake.navigate_result = c.navigate;
        fake.silent = c.silent;
        AppHandle h{std::make_shared<App>(), nullptr, &fake, nullptr};
        ql_test::LogLines lines;
        watchdog::LogFn log = lines.sink();
        std::uint64_t last_reload = 0;
        // The page stays stalled while frames keep coming; checks at T, T+60 s and T+60.001 s.
        for (std::uint64_t now : {T, T + 60'000, T + 60'001}) {
            h.state->frame_slot->stored_ms = now - 500;
            h.state->frame_slot->pulled_ms = now - 8'500;
            // A short deadline only where it is to pass; a slow answering thread must not trip it.
            auto deadline = c.silent ? 50ms : 10'000ms;
            auto done = asio::co_spawn(io, watchdog::check(h, now, last_reload, log, deadline), asio::use_future);
            io.restart();
            io.run();
            done.get();
        }
        std::vector<std::string> want = c.lines;
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines.copy(), want);
        EXPECT_EQ(last_reload, T + 60'001);
        const std::vector<std::string> to_page = c.navigates ? std::vector<std::string>(2, page) : std::vector<std::string>();
        EXPECT_EQ(fake.navigated, to_page);
    }
}

}  // namespace
