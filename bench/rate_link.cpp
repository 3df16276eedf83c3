// The host's rate over a real bottleneck, end to end: rc-signal and a host
// (quorlink --autohost on the synthetic screen) in one network namespace, the
// native viewer (quorlink --autoview) in another, joined by a veth whose host
// side is capped with tbf (ql_test::NetPair). Every scenario is a fresh pair
// of programs; the figures come from their own lines, time-stamped here as
// they appear (polled every 50 ms), and from the bottleneck's queue (tc -s:
// its backlog over the cap is the one-way queueing delay).
//
//   uncapped       delivered kbps and frames/s with no cap, and the seconds
//                  from the viewer's connect until the host's rate reaches
//                  5 Mb/s
//   ramp 5 Mb/s    seconds from the viewer's connect until the host's rate
//                  (its "[gcc]" decisions) reaches 85 % of the cap
//   cap 2 Mb/s     utilisation = the viewer's delivered kbps / cap over the
//                  last half of the run, queue delay p50/p95, the
//                  bottleneck's tail drops, frozen seconds, capture to JPEG
//                  p50/p95 (the "[demo] viewer" lines)
//   drop to 1 Mb/s the rate in force at the cap's change and the ms until
//                  the host's first decision below 1000 kbps (0 when it was
//                  already below), then the same figures at 1 Mb/s
//   2 Mb/s, 1 %    the same figures with 1 % random loss towards the viewer
// With --cc abr the rates are those of the "[abr]" lines. Each scenario's
// folder keeps the programs' lines as they were seen (host.out.timed,
// viewer.out.timed: ms after the connect, then the line) and the
// bottleneck's trace (queue.trace: ms, queue ms, packets sent, dropped).
//
// Run by hand (root; a namespace of its own, the caps change it):
//   scripts/netns-run --fresh build/release/bench/rate_link [--seconds N] [--cc gcc|abr]
//       [--exe PATH] [--only NAME] [--size WxH]
// N (default 20) is the length of each capped stage; --exe runs another
// build's program (to compare before and after); --only runs one scenario
// (uncapped, ramp, drop, loss); --size sets the synthetic screen's size
// (RC_SYNTH_SIZE; the default is the full 1920x1200 screen).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ql_test/netpair.hpp"
#include "figures.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/support.hpp"
#include "ql_test/xvfb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ql_test::NetPair;
using Side = ql_test::NetPair::Side;

namespace {

// A line of a program's output and when it was seen.
struct Line {
    Clock::time_point at;
    std::string text;
};

// Follows an output file, line by line.
struct Follow {
    explicit Follow(fs::path p) : path(std::move(p)) {}
    fs::path path;
    std::size_t done = 0;
    std::vector<Line> lines;
    void poll() {
        auto text = ql_test::read_file(path);
        auto now = Clock::now();
        for (std::size_t nl; (nl = text.find('\n', done)) != std::string::npos; done = nl + 1)
            lines.push_back({now, text.substr(done, nl - done)});
    }
};

std::optional<long> gcc_rate(const std::string& line) {
    static const std::regex re(R"(\[(?:gcc|abr)\] (?:hold (\d+)|\S+ -> (\d+)) kbps)");
    std::smatch m;
    if (!std::regex_search(line, m, re)) return std::nullopt;
    return std::stol(m[1].matched ? m[1].str() : m[2].str());
}

struct ViewerSecond {
    double frames, kbps;
    std::optional<double> capture_ms;
};
std::optional<ViewerSecond> viewer_second(const std::string& line) {
    static const std::regex re(R"(\[demo\] viewer: (\d+) frames/s, (\d+) kbps, .*capture to JPEG (\d+ ms|-))");
    std::smatch m;
    if (!std::regex_search(line, m, re)) return std::nullopt;
    ViewerSecond s{std::stod(m[1]), std::stod(m[2]), std::nullopt};
    if (m[3] != "-") s.capture_ms = std::stod(m[3]);
    return s;
}

class Scenario {
public:
    Scenario(NetPair& net, const fs::path& dir, const std::string& cc, const std::string& exe, const std::string& size)
        : host(dir / "host.out"), viewer(dir / "viewer.out"), net_(net), dir_(dir), cc_(cc), exe_(exe), size_(size),
          trace_(std::fopen((dir / "queue.trace").c_str(), "w")) {
        for (int i = 0; i < 2; ++i)
            x_[i].emplace(dir / ("xvfb" + std::to_string(i) + ".log"),
                          ql_test::XvfbOptions{.screen = "1280x800x24", .netns = net.pid(i ? Side::viewer : Side::host)});
    }
    ~Scenario() {
        viewer_.reset();
        host_.reset();
        signal_.reset();
    }

    bool start() {
        signal_ = net_.spawn(Side::host, {RC_SIGNAL_EXE, "--listen", NetPair::host_addr, "--port", "0"}, {},
                             (dir_ / "signal.out").string());
        std::string url;
        if (!ql_test::eventually(
                [&] {
                    std::smatch m;
                    auto t = ql_test::read_file(dir_ / "signal.out");
                    if (!std::regex_search(t, m, std::regex(R"(listening on (ws://\S+))"))) return false;
                    url = m[1];
                    return true;
                },
                10s, 50ms))
            return false;
        std::vector<std::string> host_env = {"RC_SYNTH_CAPTURE=1", "RC_DEMO_REPORT=1"};
        if (!cc_.empty()) host_env.push_back("RC_CC=" + cc_);
        if (!size_.empty()) host_env.push_back("RC_SYNTH_SIZE=" + size_);
        host_ = program(Side::host, "host", {"--autohost", "RB4N7K"}, url, host_env);
        viewer_ = program(Side::viewer, "viewer", {"--autoview", "RB4N7K"}, url, {"RC_DEMO_REPORT=1"});
        auto end = Clock::now() + 40s;
        while (Clock::now() < end) {
            poll();
            for (const auto& l : viewer.lines)
                if (l.text.find("[harness] autoview: connected") != std::string::npos) {
                    connected = l.at;
                    return true;
                }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Polls the outputs and, with a cap, the bottleneck's queue for `span`.
    void watch(std::chrono::milliseconds span, long cap_kbps) {
        auto end = Clock::now() + span;
        while (Clock::now() < end) {
            poll();
            if (cap_kbps > 0) {
                std::string out;
                net_.run(Side::host, {"tc", "-s", "qdisc", "show", "dev", "rc0"}, &out);
                std::smatch m;
                if (std::regex_search(out, m, std::regex(R"(backlog (\d+)b)")))
                    queue.push_back({Clock::now(), std::stod(m[1]) * 8.0 / double(cap_kbps)});  // ms
                if (std::regex_search(out, m, std::regex(R"(Sent \d+ bytes (\d+) pkt \(dropped (\d+))")))
                    counters.push_back({Clock::now(), std::stol(m[1]), std::stol(m[2]), viewer_rcvbuf_errors()});
                if (trace_ && !queue.empty() && !counters.empty())
                    std::fprintf(trace_.get(), "%lld %.0f %ld %ld\n", static_cast<long long>(since_connect(Clock::now())),
                                 queue.back().second, counters.back().sent, counters.back().dropped);
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    void poll() {
        host.poll();
        viewer.poll();
    }
    // The host's and the viewer's lines with the ms after the connect at
    // which they were seen, beside the bottleneck's trace (ms, queue ms,
    // packets sent, packets dropped): the logs to read a stage by.
    void write_timed() {
        for (auto* f : {&host, &viewer}) {
            std::string text;
            for (const auto& l : f->lines) text += std::to_string(since_connect(l.at)) + " " + l.text + "\n";
            ql_test::write_file(f->path.string() + ".timed", text);
        }
    }
    long long since_connect(Clock::time_point at) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - connected).count();
    }

    Follow host, viewer;
    std::vector<std::pair<Clock::time_point, double>> queue;  // queueing delay, ms
    struct Counters {
        Clock::time_point at;
        long sent = 0, dropped = 0;  // the bottleneck's packets
        long rcvbuf_errors = 0;      // UDP packets the viewer's sockets had no room for
    };
    // Loss past the bottleneck: a viewer too busy to read its socket.
    long viewer_rcvbuf_errors() {
        std::string out;
        net_.run(Side::viewer, {"cat", "/proc/net/snmp"}, &out);
        // The second "Udp:" line holds the values, in the order of the first.
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(R"(Udp: InDatagrams.*\nUdp: (.*))"))) return 0;
        std::istringstream values(m[1].str());
        long v = 0;
        for (int i = 0; i < 5 && values >> v; ++i) {}  // InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors
        return v;
    }
    std::vector<Counters> counters;
    Clock::time_point connected{};

private:
    std::unique_ptr<ql_test::Child> program(Side side, const std::string& name, std::vector<std::string> args,
                                            const std::string& url, std::vector<std::string> env) {
        auto home = dir_ / name;
        fs::create_directories(home);
        std::vector<std::string> all = {"DISPLAY=" + x_[side == Side::host ? 0 : 1]->display(),
                                        "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "RC_LOG_FILE=" + (home / "quorlink.log").string(), "RC_SIGNAL_URL=" + url,
                                        "WEBKIT_DISABLE_COMPOSITING_MODE=1", "-WAYLAND_DISPLAY", "-RC_DIAG",
                                        "-RC_AUTOHOST", "-RC_AUTOVIEW", "-RC_CC", "-RC_SYNTH_CAPTURE", "-RC_SYNTH_SIZE",
                                        "-RC_DEMO_REPORT", "-RC_DEMO_SNAPSHOT"};
        for (auto& e : env) all.push_back(std::move(e));
        args.insert(args.begin(), exe_);
        return net_.spawn(side, std::move(args), std::move(all), (dir_ / (name + ".out")).string());
    }

    NetPair& net_;
    fs::path dir_;
    std::string cc_;
    std::string exe_;
    std::string size_;
    struct Close {
        void operator()(std::FILE* f) const {
            if (f) std::fclose(f);
        }
    };
    std::unique_ptr<std::FILE, Close> trace_;
    std::optional<ql_test::Xvfb> x_[2];
    std::unique_ptr<ql_test::Child> signal_, host_, viewer_;
};

// The viewer's figures, the queue and the bottleneck's drops between two
// instants.
void report(const char* what, Scenario& s, Clock::time_point from, Clock::time_point to, long cap_kbps) {
    std::vector<double> kbps, fps, cap_ms, queue;
    int frozen = 0;
    bool seen_frame = false;
    for (const auto& l : s.viewer.lines)
        if (auto v = viewer_second(l.text)) {
            seen_frame = seen_frame || v->frames > 0;
            if (l.at < from || l.at > to) continue;
            kbps.push_back(v->kbps);
            fps.push_back(v->frames);
            if (v->capture_ms) cap_ms.push_back(*v->capture_ms);
            if (seen_frame && v->frames == 0) ++frozen;
        }
    for (const auto& [at, ms] : s.queue)
        if (at >= from && at <= to) queue.push_back(ms);
    std::printf("%-16s delivered %5.0f kbps", what, bench::percentile(kbps, 50));
    if (cap_kbps > 0) std::printf(" (%3.0f %% of the cap)", 100.0 * bench::percentile(kbps, 50) / double(cap_kbps));
    std::printf(", %4.1f frames/s, %d frozen s", bench::percentile(fps, 50), frozen);
    if (cap_kbps > 0) {
        std::printf(", queue delay p50 %.0f p95 %.0f ms", bench::percentile(queue, 50), bench::percentile(queue, 95));
        const Scenario::Counters* a = nullptr;
        const Scenario::Counters* b = nullptr;
        for (const auto& c : s.counters)
            if (c.at >= from && c.at <= to) {
                if (!a) a = &c;
                b = &c;
            }
        if (a && b) {
            const long sent = b->sent - a->sent, dropped = b->dropped - a->dropped;
            std::printf(", tail drops %ld (%.2f %% of %ld packets), viewer socket overflows %ld", dropped,
                        sent + dropped > 0 ? 100.0 * double(dropped) / double(sent + dropped) : 0.0, sent + dropped,
                        b->rcvbuf_errors - a->rcvbuf_errors);
        }
    }
    std::printf(", capture to JPEG p50 %.0f p95 %.0f ms\n", bench::percentile(cap_ms, 50), bench::percentile(cap_ms, 95));
}

// The first rate decision after `from` that satisfies pred: ms after `from`.
template <class P>
std::optional<long> first_rate(const Scenario& s, Clock::time_point from, P pred) {
    for (const auto& l : s.host.lines)
        if (l.at >= from)
            if (auto r = gcc_rate(l.text); r && pred(*r))
                return std::chrono::duration_cast<std::chrono::milliseconds>(l.at - from).count();
    return std::nullopt;
}

// The rate in force at `at`: the last decision before it.
std::optional<long> rate_at(const Scenario& s, Clock::time_point at) {
    std::optional<long> r;
    for (const auto& l : s.host.lines)
        if (l.at <= at)
            if (auto v = gcc_rate(l.text)) r = v;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a figure as soon as it is known
    int seconds = 20;
    std::string cc, exe = QL_EXE, only, size;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || i + 1 >= argc) {
            std::printf("usage: rate_link [--seconds N] [--cc gcc|abr] [--exe PATH] [--only uncapped|ramp|drop|loss] [--size WxH]\n");
            return a == "--help" ? 0 : 2;
        }
        if (a == "--seconds") seconds = std::max(6, std::atoi(argv[++i]));
        else if (a == "--cc") cc = argv[++i];
        else if (a == "--exe") exe = argv[++i];
        else if (a == "--only") only = argv[++i];
        else if (a == "--size") size = argv[++i];
        else {
            std::fprintf(stderr, "rate_link: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (auto m = NetPair::missing()) {
        std::fprintf(stderr, "rate_link: missing %s\n", m->c_str());
        return 125;
    }
    char tmpl[] = "/tmp/ql-rate-link-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const auto stage = std::chrono::seconds(seconds);
    int status = 0;
    int n = 0;
    // Each scenario: a fresh link and a fresh pair of programs.
    auto scenario = [&](const char* name, const char* cap, auto body) {
        if (!only.empty() && only != name) return;
        NetPair net;
        auto sub = dir / std::to_string(n++);
        fs::create_directories(sub);
        if (!net.ok() || (cap && !net.cap(cap))) {
            std::fprintf(stderr, "rate_link: %s: %s\n", name, net.error().c_str());
            status = 1;
            return;
        }
        Scenario s(net, sub, cc, exe, size);
        if (!s.start()) {
            std::fprintf(stderr, "rate_link: %s: the pair did not connect (logs in %s)\n", name, sub.c_str());
            status = 1;
            return;
        }
        body(net, s);
        s.write_timed();
    };

    std::printf("rate_link: %d s stages, controller %s, %s (logs in %s)\n", seconds,
                cc.empty() ? "default" : cc.c_str(), exe.c_str(), dir.c_str());
    scenario("uncapped", nullptr, [&](NetPair&, Scenario& s) {
        s.watch(stage, 0);
        auto t = first_rate(s, s.connected, [](long r) { return r >= 5000; });
        if (t) std::printf("%-16s 5 Mb/s after %.1f s\n", "free link", double(*t) / 1000.0);
        else std::printf("%-16s 5 Mb/s not reached\n", "free link");
        report("uncapped", s, s.connected + 3s, Clock::now(), 0);
    });
    scenario("ramp", "5mbit", [&](NetPair&, Scenario& s) {
        s.watch(stage, 5000);
        auto t = first_rate(s, s.connected, [](long r) { return r >= 4250; });
        if (t) std::printf("%-16s 85 %% of 5 Mb/s after %.1f s\n", "ramp", double(*t) / 1000.0);
        else std::printf("%-16s 85 %% of 5 Mb/s not reached in %d s\n", "ramp", seconds);
        report("cap 5 Mb/s", s, s.connected + stage / 2, Clock::now(), 5000);
    });
    scenario("drop", "2mbit", [&](NetPair& net, Scenario& s) {
        s.watch(stage, 2000);
        report("cap 2 Mb/s", s, s.connected + stage / 2, Clock::now(), 2000);
        auto drop = Clock::now();
        if (!net.cap("1mbit")) {
            std::fprintf(stderr, "rate_link: %s\n", net.error().c_str());
            status = 1;
            return;
        }
        s.watch(stage, 1000);
        auto before = rate_at(s, drop);
        auto t = before && *before < 1000 ? std::optional<long>(0) : first_rate(s, drop, [](long r) { return r < 1000; });
        std::printf("%-16s rate at the drop %ld kbps; ", "drop 2 -> 1", before.value_or(-1));
        if (t) std::printf("below 1000 kbps after %ld ms\n", *t);
        else std::printf("not below 1000 kbps in %d s\n", seconds);
        report("cap 1 Mb/s", s, drop + stage / 2, Clock::now(), 1000);
    });
    scenario("loss", "2mbit", [&](NetPair& net, Scenario& s) {
        if (!net.loss(1)) {
            std::fprintf(stderr, "rate_link: %s\n", net.error().c_str());
            status = 1;
            return;
        }
        s.watch(stage, 2000);
        report("2 Mb/s, 1 % loss", s, s.connected + stage / 2, Clock::now(), 2000);
    });
    return status;
}
