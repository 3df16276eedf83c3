// A viewer that floods the host with texts over a real data channel: how
// much the host's memory grows while they wait to be typed. The input
// thread types into a private Xvfb, at X's pace. Run by hand under the
// test network:
//   scripts/netns-run build/release/bench/input_flood [texts, default 1200] [characters, default 60000]
//     [seconds to go on typing before a second measurement, default 0]
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "host/host_session.hpp"
#include "host/input_queue.hpp"
#include "ql_test/xvfb.hpp"
#include "ql_test/session_fixture.hpp"

using namespace quorlink_desktop;
using Clock = std::chrono::steady_clock;

namespace {

double rss_mib() {
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int texts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1200;
    const std::size_t chars = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 60000;
    const int settle_s = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
    ::setenv("RC_SYNTH_CAPTURE", "", 1);
    ::setenv("RC_SYNTH_SIZE", "640x400", 1);
    ql_test::Xvfb xvfb{{.export_env = true}};
    if (!xvfb.running()) return fmt::print(stderr, "no Xvfb\n"), 1;

    rc_net::test::Runtime rt;
    auto gen = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto height = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto pair = rc_net::test::connect_pair(rt);
    auto queue = std::make_shared<host::InputQueue>([](std::string_view l) { fmt::print(stderr, "{}\n", l); });
    spawn_host_pumps_raw(rt.io().get_executor(), gen, height, pair.host.session, std::move(pair.host.rx), queue);
    // The viewer's own receive side drops what comes (video, reports), as a
    // viewer that shows it would; left to fill it would hold up to 64 MiB.
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        while (draining) {
            while (pair.viewer.rx.try_recv()) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the pipeline settles

    const double before = rss_mib();
    const std::string text(chars, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < texts; ++i) {
        auto sent = rt.run(pair.viewer.session->send_input(rc_net::InputMsg{rc_net::InputMsg::Text{text}}));
        if (!sent) return fmt::print(stderr, "send: {}\n", sent.error().message), 1;
    }
    // Until the host has seen every text.
    for (;;) {
        auto c = queue->counts();
        if (c.accepted + c.refused >= static_cast<std::uint64_t>(texts)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double after = rss_mib();
    auto c = queue->counts();
    fmt::print("{} texts of {} characters in {:.1f} s: host+viewer RSS {:.1f} -> {:.1f} MiB ({:+.1f}); queue peak {} "
               "messages / {} bytes of text, {} refused, {} cut\n",
               texts, chars, secs, before, after, after - before, c.peak_messages, c.peak_text_bytes, c.refused,
               c.texts_cut);
    if (settle_s > 0) {
        // What grows with time alone, and not with the texts.
        std::this_thread::sleep_for(std::chrono::seconds(settle_s));
        const double later = rss_mib();
        fmt::print("{} s later: {:.1f} MiB ({:+.1f}); queue holds {} messages / {} bytes of text\n", settle_s, later,
                   later - after, queue->counts().messages, queue->counts().text_bytes);
    }
    draining = false;
    drain.join();
    gen->fetch_add(1);
    (void)rt.run(pair.host.session->close());
    (void)rt.run(pair.viewer.session->close());
}
