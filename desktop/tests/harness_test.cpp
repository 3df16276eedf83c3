// The automation harness in the real executable: two quorlink processes under
// one Xvfb pair by share code through a real rc-signal on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "ql_test/process.hpp"
#include "ql_test/xvfb.hpp"
#include "ql_test/support.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ql_test::eventually;
using ql_test::Xvfb;

namespace {

// The newest count of data-channel messages the host's demo line reports.
long messages_from_viewer(const std::string& host_output) {
    static const std::regex line(R"(\[demo\] host: \d+ data-channel messages/s from the viewer, (\d+) in all)");
    long n = -1;
    for (std::sregex_iterator it(host_output.begin(), host_output.end(), line), end; it != end; ++it)
        n = std::stol((*it)[1]);
    return n;
}

// The frames/s of every "[demo] viewer:" line after `from` in the output.
std::vector<long> viewer_fps_after(const std::string& out, std::size_t from) {
    static const std::regex line(R"(\[demo\] viewer: (\d+) frames/s)");
    std::vector<long> fps;
    if (from == std::string::npos) return fps;
    for (std::sregex_iterator it(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), line), end; it != end; ++it)
        fps.push_back(std::stol((*it)[1]));
    return fps;
}

class Harness : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(x_.display().empty()) << ql_test::read_file(tmp_.path() / "xvfb.log"); }

    // One quorlink process with its own HOME, log file and output file.
    std::unique_ptr<ql_test::Child> start(const std::string& name, std::vector<std::string> args,
                                          std::vector<std::string> env = {}) {
        auto home = tmp_.path() / name;
        fs::create_directories(home);
        std::vector<std::string> all = {"DISPLAY=" + x_.display(),
                                        "HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "RC_LOG_FILE=" + (home / "quorlink.log").string(),
                                        "RC_SIGNAL_URL=" + server_.url(),
                                        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                        "-WAYLAND_DISPLAY", "-RC_DIAG", "-RC_AUTOHOST", "-RC_AUTOVIEW",
                                        "-RC_SYNTH_CAPTURE", "-RC_DEMO_REPORT", "-RC_DEMO_SNAPSHOT",
                                        // Pairing is the matter here, not the picture's size.
                                        "RC_SYNTH_SIZE=640x400"};
        for (auto& e : env) all.push_back(std::move(e));
        args.insert(args.begin(), QL_EXE);
        auto child = std::make_unique<ql_test::Child>(std::move(args), std::move(all), out(name).string());
        EXPECT_TRUE(child->started());
        return child;
    }
    fs::path out(const std::string& name) const { return tmp_.path() / (name + ".out"); }
    std::string output(const std::string& name) const { return ql_test::read_file(out(name)); }
    std::string log(const std::string& name) const { return ql_test::read_file(tmp_.path() / name / "quorlink.log"); }
    bool wait_for_line(const std::string& name, const std::string& text, std::chrono::milliseconds limit) {
        return eventually([&] { return output(name).find(text) != std::string::npos; }, limit, 100ms);
    }

    ql_test::TempDir tmp_;
    Xvfb x_{tmp_.path() / "xvfb.log", {.screen = "1280x800x24"}};
    rc_test::InProcServer server_;
};

TEST_F(Harness, autohost_and_autoview_pair_by_code_and_never_log_it_in_clear) {
    const std::string code = "QK7M2Z";
    // Both settings on the host: only the host loop runs.
    auto host = start("host", {"--autohost", code, "--autoview", "WRONG1"},
                      {"RC_SYNTH_CAPTURE=1", "RC_DEMO_REPORT=1"});
    ASSERT_TRUE(wait_for_line("host", "[harness] autohost: sharing under code Q****Z", 20s)) << output("host");
    // Blanks around the viewer's code: shown as set, trimmed for the rendezvous.
    auto viewer = start("viewer", {"--autoview", " " + code + " "},
                        {"RC_DEMO_REPORT=1", "RC_DEMO_SNAPSHOT=" + (tmp_.path() / "newest.jpg").string()});

    EXPECT_TRUE(wait_for_line("viewer", "[harness] autoview: connected", 60s)) << output("viewer");
    EXPECT_TRUE(wait_for_line("host", "[harness] autohost: viewer connected", 30s)) << output("host");
    EXPECT_NE(output("viewer").find("[harness] autoview: connecting to code  Q****Z  (attempt 1)"), std::string::npos)
        << output("viewer");

    // Pictures fill the viewer's slot (the saved picture is a copy of it),
    // and the viewer's receive reports reach the host over the data channel.
    auto picture = tmp_.path() / "newest.jpg";
    EXPECT_TRUE(eventually([&] {
        auto bytes = ql_test::read_file(picture);
        return bytes.size() > 100 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0;
    }, 30s, 100ms)) << output("viewer");
    EXPECT_TRUE(eventually([&] { return messages_from_viewer(output("host")) > 0; }, 15s, 100ms)) << output("host");

    EXPECT_EQ(output("host").find("autoview"), std::string::npos) << output("host");
    for (const std::string name : {"host", "viewer"}) {
        EXPECT_EQ(output(name).find(code), std::string::npos) << name << ":\n" << output(name);
        EXPECT_EQ(log(name).find(code), std::string::npos) << name << ":\n" << log(name);
        EXPECT_NE(log(name).find("[harness] "), std::string::npos) << name << ": the lines reach the log file too";
    }
}

TEST_F(Harness, the_viewers_figures_follow_the_session_its_redial_restored) {
    const std::string code = "BLK7Q2";
    auto host = start("host", {"--autohost", code}, {"RC_SYNTH_CAPTURE=1"});
    ASSERT_TRUE(wait_for_line("host", "[harness] autohost: sharing under code", 20s)) << output("host");
    auto viewer = start("viewer", {"--autoview", code}, {"RC_DEMO_REPORT=1"});
    ASSERT_TRUE(wait_for_line("viewer", "[harness] autoview: connected", 60s)) << output("viewer");
    auto moving = [](const std::vector<long>& fps) { return std::ranges::any_of(fps, [](long n) { return n > 0; }); };
    ASSERT_TRUE(eventually([&] { return moving(viewer_fps_after(output("viewer"), 0)); }, 20s, 200ms)) << output("viewer");

    // The host goes away; a new one shares under the same code.
    host->kill();
    auto host2 = start("host2", {"--autohost", code}, {"RC_SYNTH_CAPTURE=1"});
    ASSERT_TRUE(wait_for_line("viewer", "[reconnect] restored on attempt", 60s)) << output("viewer");
    EXPECT_TRUE(eventually([&] {
        auto out = output("viewer");
        return moving(viewer_fps_after(out, out.find("[reconnect] restored on attempt")));
    }, 15s, 200ms)) << output("viewer");
}

TEST_F(Harness, an_empty_code_is_refused_without_a_rendezvous) {
    struct Case {
        std::string option, code, refusal;
    } cases[] = {
        {"--autohost", "  ", "[harness] autohost: the share code is empty - not hosting"},
        {"--autoview", "", "[harness] autoview: the share code is empty - not connecting"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "p" + std::to_string(n++);
        auto p = start(name, {c.option, c.code}, {"RC_SYNTH_CAPTURE=1"});
        EXPECT_TRUE(wait_for_line(name, c.refusal, 20s)) << output(name);
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(p->wait_for(0ms)) << "the program keeps running";
        EXPECT_EQ(output(name).find("sharing under"), std::string::npos) << output(name);
        EXPECT_EQ(output(name).find("connecting to code"), std::string::npos) << output(name);
    }
    EXPECT_EQ(server_.stats().accepted.load(), 0u);
}

}  // namespace
