// rc-signal under load: N share-code pairs rendezvous at once against the real
// server binary on loopback. Reports time to pair (median, p99), the server's
// peak memory (VmHWM) and whether every pair got its own partner's messages.
//
//   scripts/netns-run build/release/bench/signal_load [pairs] [path/to/rc-signal]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "rc_net/signal.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using rc_net::signal::Msg;
using clock_type = std::chrono::steady_clock;

struct Outcome {
    bool ok = false;
    double pair_ms = 0;
};

asio::awaitable<bool> host_side(std::string url, std::string code) {
    auto ws = co_await rc_net::signal::connect_ws(url);
    if (!ws) co_return false;
    Msg hello = Msg::Hello{"host", code};
    if (!co_await rc_net::signal::send(*ws, hello)) co_return false;
    bool offered = false;
    for (;;) {
        auto m = co_await rc_net::signal::recv(*ws);
        if (!m) co_return false;
        if (m->get_if<Msg::Config>() && !offered) {
            Msg offer = Msg::Offer{"offer-" + code};
            if (!co_await rc_net::signal::send(*ws, offer)) co_return false;
            offered = true;
        } else if (auto* a = m->get_if<Msg::Answer>()) {
            co_return a->sdp == "answer-" + code;
        }
    }
}

asio::awaitable<bool> viewer_side(std::string url, std::string code) {
    auto ws = co_await rc_net::signal::connect_ws(url);
    if (!ws) co_return false;
    Msg hello = Msg::Hello{"viewer", code};
    if (!co_await rc_net::signal::send(*ws, hello)) co_return false;
    for (;;) {
        auto m = co_await rc_net::signal::recv(*ws);
        if (!m) co_return false;
        if (auto* o = m->get_if<Msg::Offer>()) {
            if (o->sdp != "offer-" + code) co_return false;  // crossed with another pair
            Msg answer = Msg::Answer{"answer-" + code};
            co_return static_cast<bool>(co_await rc_net::signal::send(*ws, answer));
        }
    }
}

asio::awaitable<Outcome> one_pair(std::string url, std::string code) {
    auto t0 = clock_type::now();
    auto host = host_side(url, code);
    auto viewer = viewer_side(url, code);
    auto both = co_await (std::move(host) && std::move(viewer));
    bool host_ok = std::get<0>(both);
    bool viewer_ok = std::get<1>(both);
    std::chrono::duration<double, std::milli> d = clock_type::now() - t0;
    co_return Outcome{host_ok && viewer_ok, d.count()};
}

long vm_hwm_kib(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::string bin = argc > 2 ? argv[2] : RC_SIGNAL_BIN;

    // Two sockets per pair on each side.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args{bin.data(), const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, bin.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) {
        fmt::print(stderr, "cannot start {}\n", bin);
        return 1;
    }
    close(out[1]);
    std::string banner;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') banner += c;
    auto colon = banner.rfind(':');
    std::string url = "ws://127.0.0.1:" + banner.substr(colon + 1);
    long base_kib = vm_hwm_kib(pid);

    asio::io_context ioc;
    std::vector<std::future<Outcome>> results;
    results.reserve(static_cast<std::size_t>(pairs));
    auto t0 = clock_type::now();
    for (int i = 0; i < pairs; ++i)
        results.push_back(asio::co_spawn(ioc, one_pair(url, fmt::format("P{:05}", i)), asio::use_future));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    std::chrono::duration<double> wall = clock_type::now() - t0;

    std::vector<double> ms;
    int ok = 0;
    for (auto& f : results) {
        auto o = f.get();
        ok += o.ok;
        ms.push_back(o.pair_ms);
    }
    std::sort(ms.begin(), ms.end());
    long hwm = vm_hwm_kib(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    fmt::print("pairs: {}  paired correctly: {}  lost or crossed: {}\n", pairs, ok, pairs - ok);
    fmt::print("time to pair: median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; all in {:.2f} s\n", ms[ms.size() / 2],
               ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(), wall.count());
    fmt::print("server VmHWM: {} KiB (at start {} KiB)\n", hwm, base_kib);
    bool goal = ok == pairs && ms[std::min(ms.size() - 1, ms.size() * 99 / 100)] < 1000.0;
    fmt::print("goal (all paired, p99 under 1 s): {}\n", goal ? "met" : "NOT met");
    return goal ? 0 : 1;
}
