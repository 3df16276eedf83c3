// The host's rate against a real bottleneck: rc-signal and a host on the
// synthetic screen in one network namespace, the native viewer in another,
// joined by a veth whose host side is capped with tbf (NetPair), later with
// random UDP loss towards the viewer. Everything is read off the programs'
// own lines: the controllers' "[gcc]"/"[abr]" decisions on the host, the
// "[demo] viewer" figures once a second on the viewer. The caps change the
// namespace's qdiscs: the binary runs in a namespace of its own
// (QL_OWN_NETNS).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ql_test/netpair.hpp"
#include "ql_test/own_netns.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/support.hpp"
#include "ql_test/xvfb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ql_test::eventually;
using ql_test::NetPair;
using Side = ql_test::NetPair::Side;

namespace {

struct ViewerSecond {
    long frames = 0, kbps = 0;
    std::optional<long> capture_ms;  // capture to JPEG, when the stamp was read
};

// The "[demo] viewer" lines from byte `from` to byte `to` of the output.
std::vector<ViewerSecond> viewer_seconds(const std::string& out, std::size_t from = 0,
                                         std::size_t to = std::string::npos) {
    static const std::regex line(R"(\[demo\] viewer: (\d+) frames/s, (\d+) kbps, .*capture to JPEG (\d+ ms|-))");
    std::vector<ViewerSecond> v;
    to = std::min(to, out.size());
    if (from >= to) return v;
    for (std::sregex_iterator it(out.begin() + long(from), out.begin() + long(to), line), end; it != end; ++it) {
        ViewerSecond s{std::stol((*it)[1]), std::stol((*it)[2]), std::nullopt};
        if ((*it)[3] != "-") s.capture_ms = std::stol((*it)[3]);
        v.push_back(s);
    }
    return v;
}

// The rates of the delay-based controller's logged decisions ("[gcc] REASON
// -> N kbps" and "[gcc] hold N kbps") from byte `from` to byte `to`.
std::vector<long> gcc_rates(const std::string& out, std::size_t from = 0, std::size_t to = std::string::npos) {
    static const std::regex line(R"(\[gcc\] (?:hold (\d+)|\S+ -> (\d+)) kbps)");
    std::vector<long> v;
    to = std::min(to, out.size());
    if (from >= to) return v;
    for (std::sregex_iterator it(out.begin() + long(from), out.begin() + long(to), line), end; it != end; ++it)
        v.push_back(std::stol((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()));
    return v;
}

long median(std::vector<long> v) {
    if (v.empty()) return -1;
    std::ranges::nth_element(v, v.begin() + long(v.size() / 2));
    return v[v.size() / 2];
}

// The longest run of seconds without a frame, from the first second with one.
int longest_freeze(const std::vector<ViewerSecond>& secs) {
    auto first = std::ranges::find_if(secs, [](const ViewerSecond& s) { return s.frames > 0; });
    int run = 0, longest = 0;
    for (auto it = first; it != secs.end(); ++it) {
        run = it->frames > 0 ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

std::string figures(const std::vector<ViewerSecond>& secs) {
    std::vector<long> fps, kbps, cap_ms;
    for (const auto& s : secs) {
        fps.push_back(s.frames);
        kbps.push_back(s.kbps);
        if (s.capture_ms) cap_ms.push_back(*s.capture_ms);
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu s: median %ld frames/s, %ld kbps, capture to JPEG %ld ms", secs.size(),
                  median(fps), median(kbps), median(cap_ms));
    return buf;
}

class RateLink : public ::testing::Test {
protected:
    void SetUp() override {
        auto lack = NetPair::missing();
        QL_REQUIRE(!lack, "two-namespace link: " << lack.value_or(""));
        QL_REQUIRE(ql_test::run_capture("command -v Xvfb").find("Xvfb") != std::string::npos, "Xvfb (scripts/setup-deps)");
        net_.emplace();
        ASSERT_TRUE(net_->ok()) << net_->error();
        // Each side has a display of its own: the abstract X socket is per namespace.
        for (int i = 0; i < 2; ++i) {
            x_[i].emplace(tmp_.path() / ("xvfb" + std::to_string(i) + ".log"),
                          ql_test::XvfbOptions{.screen = "1280x800x24", .netns = net_->pid(i ? Side::viewer : Side::host)});
            ASSERT_TRUE(x_[i]->running());
        }
    }
    void TearDown() override {
        // Programs first, then their displays, then the namespaces.
        viewer_.reset();
        host_.reset();
        signal_.reset();
        for (auto& x : x_) x.reset();
        net_.reset();
    }

    // rc-signal and the host in the host's namespace, the viewer in the
    // other; true once the viewer has connected.
    bool start_session(std::vector<std::string> host_env = {}) {
        signal_ = net_->spawn(Side::host, {RC_SIGNAL_EXE, "--listen", NetPair::host_addr, "--port", "0"}, {},
                              out("signal").string());
        std::string url;
        bool listening = eventually(
            [&] {
                std::smatch m;
                auto text = output("signal");
                if (!std::regex_search(text, m, std::regex(R"(listening on (ws://10\.203\.0\.1:\d+/\S*))"))) return false;
                url = m[1];
                return true;
            },
            10s, 50ms);
        if (!listening) {
            ADD_FAILURE() << "rc-signal did not listen:\n" << output("signal");
            return false;
        }
        const std::string code = "RT7K2M";
        // A smaller picture than the full screen: the rate is the subject,
        // and a two-core machine encodes it with time to spare.
        host_env.insert(host_env.end(), {"RC_SYNTH_CAPTURE=1", "RC_SYNTH_SIZE=1280x800", "RC_DEMO_REPORT=1"});
        host_ = start(Side::host, "host", {"--autohost", code}, url, host_env);
        // Deadlines for a busy machine: a start takes a second when it is quiet.
        if (!wait_for_line("host", "[harness] autohost: sharing under code", 60s)) {
            ADD_FAILURE() << "the host does not share:\n" << output("host");
            return false;
        }
        viewer_ = start(Side::viewer, "viewer", {"--autoview", code}, url, {"RC_DEMO_REPORT=1"});
        if (!wait_for_line("viewer", "[harness] autoview: connected", 90s)) {
            ADD_FAILURE() << "the viewer did not connect:\n" << output("viewer") << "\nhost:\n" << output("host");
            return false;
        }
        return true;
    }

    std::unique_ptr<ql_test::Child> start(Side side, const std::string& name, std::vector<std::string> args,
                                          const std::string& url, std::vector<std::string> env) {
        auto home = tmp_.path() / name;
        fs::create_directories(home);
        std::vector<std::string> all = {"DISPLAY=" + x_[side == Side::host ? 0 : 1]->display(),
                                        "HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "RC_LOG_FILE=" + (home / "quorlink.log").string(),
                                        "RC_SIGNAL_URL=" + url,
                                        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                        "-WAYLAND_DISPLAY", "-RC_DIAG", "-RC_AUTOHOST", "-RC_AUTOVIEW", "-RC_CC",
                                        "-RC_SYNTH_CAPTURE", "-RC_SYNTH_SIZE", "-RC_DEMO_REPORT", "-RC_DEMO_SNAPSHOT"};
        for (auto& e : env) all.push_back(std::move(e));
        args.insert(args.begin(), QL_EXE);
        auto child = net_->spawn(side, std::move(args), std::move(all), out(name).string());
        EXPECT_TRUE(child->started());
        return child;
    }

    fs::path out(const std::string& name) const { return tmp_.path() / (name + ".out"); }
    std::string output(const std::string& name) const { return ql_test::read_file(out(name)); }
    std::size_t mark(const std::string& name) const { return output(name).size(); }
    bool wait_for_line(const std::string& name, const std::string& text, std::chrono::milliseconds limit) {
        return eventually([&] { return output(name).find(text) != std::string::npos; }, limit, 100ms);
    }

    ql_test::TempDir tmp_;
    std::optional<NetPair> net_;
    std::optional<ql_test::Xvfb> x_[2];
    std::unique_ptr<ql_test::Child> signal_, host_, viewer_;
};

// One stage of the run: the link's state and how long it lasts.
struct Stage {
    const char* name;
    const char* cap;   // tbf rate
    long cap_kbps;
    int loss_pct;
    std::chrono::seconds lasts;
    // Of the cap, the least the viewer gets over the stage's second half: a
    // controller stuck at its floor (600 kbps) delivers under a third of 2 Mb/s
    // and 60 % of 1 Mb/s.
    long min_use_pct = 0;
};

TEST_F(RateLink, the_delay_based_rate_settles_under_the_cap_and_follows_it_down) {
    ASSERT_TRUE(net_->cap("2mbit")) << net_->error();
    ASSERT_TRUE(start_session());

    // The first stage starts above the cap (the controller's first rate is
    // higher than 2 Mb/s) and has time to come down; later stages change the
    // link under a running session.
    const Stage stages[] = {
        {"2 Mb/s", "2mbit", 2000, 0, 25s, 70},
        {"1 Mb/s", "1mbit", 1000, 0, 20s, 70},
        {"1 Mb/s, 2 % loss", "1mbit", 1000, 2, 8s},
        {"1 Mb/s, 10 % loss", "1mbit", 1000, 10, 8s},
    };
    struct Seen {
        std::size_t host_from, host_to, viewer_from, viewer_to;
        std::vector<long> settled;  // the host's rate in the stage's second half, every 200 ms
    };
    std::vector<Seen> seen;
    const std::size_t viewer_start = mark("viewer");
    std::size_t scanned = 0;  // host output read for the rate in force, whole lines
    long in_force = -1;
    for (const auto& st : stages) {
        ASSERT_TRUE(net_->cap(st.cap)) << net_->error();
        ASSERT_TRUE(st.loss_pct ? net_->loss(st.loss_pct) : net_->no_loss()) << net_->error();
        Seen s{mark("host"), 0, mark("viewer"), 0, {}};
        // The rate in force, sampled over time: decisions come in bursts
        // (every tick while rising) and holds are logged rarely.
        const auto start = std::chrono::steady_clock::now(), end = start + st.lasts;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(200ms);
            auto text = output("host");
            if (auto r = gcc_rates(text, scanned); !r.empty()) in_force = r.back();
            if (auto nl = text.rfind('\n'); nl != std::string::npos && nl >= scanned) scanned = nl + 1;
            if (std::chrono::steady_clock::now() >= start + st.lasts / 2 && in_force >= 0)
                s.settled.push_back(in_force);
        }
        s.host_to = mark("host");
        s.viewer_to = mark("viewer");
        seen.push_back(s);
    }
    const std::string host = output("host"), viewer = output("viewer");

    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& st = stages[i];
        const auto& s = seen[i];
        auto secs = viewer_seconds(viewer, s.viewer_from, s.viewer_to);
        auto rates = gcc_rates(host, s.host_from, s.host_to);
        // The second half of the stage: the controller has had time to settle.
        const auto& settled = s.settled;
        std::vector<long> late;  // the viewer's kbps over the stage's second half
        for (std::size_t k = secs.size() / 2; k < secs.size(); ++k) late.push_back(secs[k].kbps);
        std::printf("[rate-link] %-18s viewer %s, second half %ld kbps; [gcc] %zu decisions, second half median %ld max %ld kbps\n",
                    st.name, figures(secs).c_str(), median(late), rates.size(), median(settled),
                    settled.empty() ? -1L : std::ranges::max(settled));
        SCOPED_TRACE(st.name);
        // The fixture's own check: what crosses the link is bounded by the cap
        // (the first seconds of a stage may still drain the queue before it).
        std::vector<long> kbps;
        for (std::size_t k = 2; k < secs.size(); ++k) kbps.push_back(secs[k].kbps);
        EXPECT_LE(median(kbps), st.cap_kbps);
        if (st.min_use_pct > 0)
            EXPECT_GE(median(late), st.cap_kbps * st.min_use_pct / 100) << "the link stays mostly unused";
        if (st.loss_pct == 0) {
            ASSERT_FALSE(rates.empty()) << "no delay-based decisions on the host:\n" << host.substr(s.host_from);
            ASSERT_FALSE(settled.empty()) << "no delay-based decisions";
            // Around and mostly under the cap: a probe above it, before the
            // cut, is how the controller finds the cap, and on a busy
            // two-core machine the probes weigh more (the fixed rate it
            // replaces sent 5 times the cap).
            EXPECT_LT(median(settled), st.cap_kbps * 11 / 10) << "the delay-based rate does not settle at the cap";
        }
    }
    // Pictures keep coming through every stage: a few seconds without a
    // frame at most (at 10 % loss a keyframe may need several tries, more so
    // on a busy two-core machine).
    auto all = viewer_seconds(viewer, viewer_start);
    EXPECT_GE(all.size(), 50u);
    EXPECT_LE(longest_freeze(all), 4) << viewer.substr(viewer_start);
}

TEST_F(RateLink, the_loss_based_controller_steers_when_chosen) {
    ASSERT_TRUE(net_->cap("2mbit")) << net_->error();
    ASSERT_TRUE(start_session({"RC_CC=abr"}));
    const std::size_t from = mark("viewer");
    // Its windows are 2 s long: a cut, a probe or a hold within a few of them.
    EXPECT_TRUE(eventually([&] { return std::regex_search(output("host"), std::regex(R"(\[abr\] (cut|probe|hold) )")); },
                           30s, 200ms))
        << output("host");
    auto host = output("host");
    EXPECT_NE(host.find("[cc] controller = abr (loss-based) (RC_CC=abr)"), std::string::npos) << host;
    EXPECT_NE(host.find("[abr] active: viewer stats flowing"), std::string::npos) << host;
    EXPECT_EQ(host.find("[gcc] "), std::string::npos) << host;
    // It starts below the link's rate, not at the picture's cap: pictures
    // arrive throughout (a loss burst on a busy two-core machine may still
    // cost a second), and what arrives is bounded by the link.
    EXPECT_TRUE(eventually([&] { return viewer_seconds(output("viewer"), from).size() >= 20; }, 40s, 200ms));
    auto secs = viewer_seconds(output("viewer"), from);
    std::printf("[rate-link] abr at 2 Mb/s viewer %s\n", figures(secs).c_str());
    EXPECT_LE(longest_freeze(secs), 2) << output("viewer").substr(from);
    std::vector<long> kbps;
    for (const auto& s : secs) kbps.push_back(s.kbps);
    EXPECT_LE(median(kbps), 2000) << output("viewer");
}

}  // namespace

// A binary of tests that change their network: each run of it enters a
// namespace of its own first (the tests beside it keep theirs untouched).
int main(int argc, char** argv) {
    if (int failed = ql_test::enter_own_netns_if_asked(argc, argv, QL_NETNS_RUN)) return failed;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
