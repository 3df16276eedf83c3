// Interop with a browser: headless Chromium answers the host's offer with its
// own RTCPeerConnection, plays the VP8 track and talks on "rc" both ways.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "ql_test/prerequisite.hpp"
#include "session_child.hpp"

namespace rc_net::test {
namespace {

class Node {
public:
    explicit Node(const std::string& script) {
        int to_child[2], from_child[2];
        if (pipe(to_child) || pipe(from_child)) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        to_ = fdopen(to_child[1], "w");
        from_ = fdopen(from_child[0], "r");
    }
    ~Node() {
        if (to_) fclose(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void send(const std::string& sdp) { write_sdp(to_, sdp); }
    void line(const std::string& text) {
        std::fputs((text + "\n").c_str(), to_);
        std::fflush(to_);
    }
    std::string receive() { return read_sdp(from_); }
    bool wait_for_line(const char* text) {
        char line[4096];
        while (std::fgets(line, sizeof line, from_))
            if (std::strncmp(line, text, std::strlen(text)) == 0) return true;
        return false;
    }
    std::string result_line() {
        char line[65536];
        while (std::fgets(line, sizeof line, from_))
            if (std::strncmp(line, "RESULT ", 7) == 0) return line + 7;
        return "{}";
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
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

    auto key = next_of<Incoming::Input>(offer->incoming);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->msg, (InputMsg{InputMsg::Key{30, true}}));
    auto report = next_of<Incoming::Input>(offer->incoming);
    ASSERT_TRUE(report);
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
    EXPECT_TRUE(page.wait_for_line("CLOSED"));
    page.line("BYE");
}

}  // namespace
}  // namespace rc_net::test
