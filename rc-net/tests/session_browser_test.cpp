// Interop with a browser: headless Chromium answers the host's offer with its
// own RTCPeerConnection, plays the VP8 track and talks on "rc" both ways.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ql_test/prerequisite.hpp"
#include "session_child.hpp"

namespace rc_net::test {
namespace {

// The page's side in Chromium, driven by a node script over its stdin and stdout.
class Node {
public:
    explicit Node(const std::string& script) : child_(ql_test::Child::piped({"node", script})) {
        if (!child_.started()) throw std::runtime_error("cannot start node");
    }
    void send(const std::string& sdp) { send_sdp(child_, sdp); }
    std::string receive() { return receive_sdp(child_, 60s); }
    void line(const std::string& text) { child_.write(text + "\n"); }
    bool wait_for_line(const std::string& text, std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (auto l = child_.read_line(left(end)))
            if (l->starts_with(text)) return true;
        return false;
    }
    std::string result_line(std::chrono::milliseconds limit = 60s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (auto l = child_.read_line(left(end)))
            if (l->starts_with("RESULT ")) return l->substr(7);
        return "{}";
    }

private:
    static std::chrono::milliseconds left(std::chrono::steady_clock::time_point end) {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
                        0ms);
    }
    ql_test::Child child_;
};

TEST(BrowserInterop, chromium_answers_plays_the_track_and_talks_on_rc) {
    const char* node_path = std::getenv("NODE_PATH");
    QL_REQUIRE(node_path && std::filesystem::exists(std::filesystem::path(node_path) / "playwright-core"),
               "playwright-core is not installed (scripts/setup-deps)");
    QL_REQUIRE(std::filesystem::exists("/usr/bin/chromium"), "chromium is not installed (scripts/setup-deps)");

    Runtime rt;
    auto offer = rt.run(Session::offer({}));
    ASSERT_TRUE(offer) << offer.error().message;
    auto host = offer->session;
    Node page(RC_BROWSER_SCRIPT);
    page.send(offer->sdp);
    auto answer = page.receive();
    ASSERT_NE(answer.find("m=video"), std::string::npos) << answer;
    auto applied = rt.run(host->set_answer(answer));
    ASSERT_TRUE(applied) << applied.error().message;
    rt.run(host->wait_open(), 20s);
    ASSERT_TRUE(rt.run(host->send_meta(R"({"t":"hi","ver":"0.2.17"})")));

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        Vp8Source src(640, 360);
        while (!stop) {
            auto f = src.next(host->keyframe_requested->exchange(false));
            (void)rt.run(host->send_video(f, 33ms));
            std::this_thread::sleep_for(33ms);
        }
    });
    auto result = nlohmann::json::parse(page.result_line(), nullptr, false);
    stop = true;
    sender.join();

    std::cerr << "page saw: " << result.dump() << "\n";
    ASSERT_TRUE(result.is_object());
    EXPECT_FALSE(result.value("error", false));
    EXPECT_GE(result.value("frames", 0), 60) << result.dump();
    ASSERT_TRUE(result.contains("msgs"));
    EXPECT_EQ(result["msgs"].size(), 1u);
    EXPECT_EQ(result["msgs"][0], R"({"t":"hi","ver":"0.2.17"})");

    // How many of the page's messages reached the session at all: tells a
    // message lost below the session from one lost in it.
    auto received = [&] { return fmt::format("data-channel messages received: {}", host->stats().dc_received); };
    // After a slow start on a busy machine the browser's SCTP retransmits a
    // lost packet only after a long timeout: wait for it, in order.
    auto key = next_of<Incoming::Input>(offer->incoming, 30s);
    ASSERT_TRUE(key) << received();
    EXPECT_EQ(key->msg, (InputMsg{InputMsg::Key{30, true}})) << received();
    auto report = next_of<Incoming::Input>(offer->incoming, 30s);
    ASSERT_TRUE(report) << received();
    EXPECT_EQ(report->msg, (InputMsg{InputMsg::Stats{30.0f, 0, 40, std::uint8_t{0}, std::nullopt}}));
    EXPECT_GT(host->sink->total_seen(), 0u) << "Chromium sends transport-wide feedback";

    // A browser that hangs up on purpose (pc.close()) closes the session
    // quickly, not only after the silence limit.
    auto closed = rt.start(host->wait_closed());
    auto asked = std::chrono::steady_clock::now();
    page.line("CLOSE");
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE(host->is_closed());
    EXPECT_TRUE(host->ended_by_peer()) << "a hang-up on purpose is not a lost link";
    EXPECT_TRUE(page.wait_for_line("CLOSED"));
    page.line("BYE");
}

}  // namespace
}  // namespace rc_net::test
