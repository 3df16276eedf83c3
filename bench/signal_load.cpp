// rc-signal under load: N share-code pairs rendezvous at once against the real
// server binary on loopback, plain or over TLS, optionally beside a flood of
// wrong codes from one address. Reports time to pair (median, p99), the
// server's peak memory (VmHWM) and whether every pair got its own partner's
// messages.
//
//   scripts/netns-run build/release/bench/signal_load [pairs] [--tls] [--flood N]
//       [--bin path/to/rc-signal] [--rounds R] [-- rc-signal options]
//
// With --rounds the same server meets the burst R times, one after the
// other; the goal is judged on the first (a fresh server, as before), the
// later rounds show what a burst costs once the memory is in use.
// The clients share the machine: the server gets --threads of half its cores
// unless the options after "--" say otherwise.
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "rc_net/any_stream.hpp"
#include "rc_net/signal_msg.hpp"
#include "rc_net/ws_stream.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using rc_net::signal::Msg;
using clock_type = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using rc_net::signal::AnyStream;
using rc_net::signal::WsStream;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Outcome {
    bool ok = false;
    double pair_ms = 0;
};

// How the clients reach the server: its address, TLS or not, and one source
// address per pair (127.1.x.y), as many users behind their own addresses;
// rc-signal counts its share-code limits per source.
struct Target {
    tcp::endpoint server;
    std::shared_ptr<ssl::context> tls;  // null for ws://
};

asio::ip::address_v4 pair_source(int i) {
    return asio::ip::make_address_v4(fmt::format("127.1.{}.{}", i / 250, i % 250 + 1));
}

asio::awaitable<std::optional<WsStream>> open_ws(Target t, std::optional<asio::ip::address_v4> from) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    if (from) sock.bind(tcp::endpoint(*from, 0), ec);
    if (ec) co_return std::nullopt;
    auto [cec] = co_await sock.async_connect(t.server, tuple_awaitable);
    if (cec) co_return std::nullopt;
    sock.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream tcp_s(std::move(sock));
    auto stream = t.tls ? AnyStream::tls(std::move(tcp_s), t.tls) : AnyStream::plain(std::move(tcp_s));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (hec) co_return std::nullopt;
    WsStream ws(std::move(stream));
    // A client masks what it sends in this buffer (4 KiB unless told), one
    // per socket; every message here is far smaller, so each still goes out
    // as one frame, as before.
    ws.write_buffer_bytes(512);
    auto [wec] = co_await ws.async_handshake("127.0.0.1", "/ws", tuple_awaitable);
    if (wec) co_return std::nullopt;
    co_return std::optional<WsStream>(std::move(ws));
}

asio::awaitable<bool> put(WsStream& ws, const Msg& m) {
    auto ec = co_await rc_net::signal::write_frame(ws, rc_net::signal::encode(m));
    co_return !ec;
}

asio::awaitable<std::optional<Msg>> next(WsStream& ws) {
    for (;;) {
        auto f = co_await rc_net::signal::read_frame(ws);
        if (f.kind != rc_net::signal::Frame::Kind::Text) co_return std::nullopt;
        if (auto m = rc_net::signal::decode(f.text)) co_return std::move(*m);
    }
}

asio::awaitable<bool> host_side(Target t, int i, std::string code) {
    auto ws = co_await open_ws(t, pair_source(i));
    if (!ws) co_return false;
    Msg hello = Msg::Hello{"host", code};
    if (!co_await put(*ws, hello)) co_return false;
    bool offered = false;
    for (;;) {
        auto m = co_await next(*ws);
        if (!m) co_return false;
        if (m->get_if<Msg::Config>() && !offered) {
            Msg offer = Msg::Offer{"offer-" + code};
            if (!co_await put(*ws, offer)) co_return false;
            offered = true;
        } else if (auto* a = m->get_if<Msg::Answer>()) {
            co_return a->sdp == "answer-" + code;
        } else if (m->get_if<Msg::Error>()) {
            co_return false;
        }
    }
}

asio::awaitable<bool> viewer_side(Target t, int i, std::string code) {
    auto ws = co_await open_ws(t, pair_source(i));
    if (!ws) co_return false;
    Msg hello = Msg::Hello{"viewer", code};
    if (!co_await put(*ws, hello)) co_return false;
    for (;;) {
        auto m = co_await next(*ws);
        if (!m) co_return false;
        if (auto* o = m->get_if<Msg::Offer>()) {
            if (o->sdp != "offer-" + code) co_return false;  // crossed with another pair
            Msg answer = Msg::Answer{"answer-" + code};
            co_return co_await put(*ws, answer);
        }
        if (m->get_if<Msg::Error>()) co_return false;
    }
}

asio::awaitable<Outcome> one_pair(Target t, int i, int round) {
    auto code = round == 0 ? fmt::format("P{:05}", i) : fmt::format("R{}P{:05}", round + 1, i);
    auto t0 = clock_type::now();
    auto host = host_side(t, i, code);
    auto viewer = viewer_side(t, i, code);
    auto both = co_await (std::move(host) && std::move(viewer));
    bool host_ok = std::get<0>(both);
    bool viewer_ok = std::get<1>(both);
    std::chrono::duration<double, std::milli> d = clock_type::now() - t0;
    co_return Outcome{host_ok && viewer_ok, d.count()};
}

struct FloodCount {
    std::atomic<int> admitted{0};  // a wrong code the server let wait (then given up)
    std::atomic<int> refused{0};   // told to go away by the limits
    std::atomic<int> failed{0};    // not even a WebSocket
};

// One of the guessers: wrong codes one after another from 127.0.0.1.
asio::awaitable<void> guesser(Target t, std::shared_ptr<std::atomic<int>> left, std::shared_ptr<FloodCount> count) {
    for (int n = left->fetch_sub(1); n > 0; n = left->fetch_sub(1)) {
        auto ws = co_await open_ws(t, std::nullopt);
        if (!ws) {
            ++count->failed;
            continue;
        }
        Msg hello = Msg::Hello{"viewer", fmt::format("G{:06}", n)};
        if (!co_await put(*ws, hello)) {
            ++count->failed;
            continue;
        }
        auto m = co_await next(*ws);
        if (m && m->get_if<Msg::Config>()) ++count->admitted;
        else if (m && m->get_if<Msg::Error>()) ++count->refused;
        else ++count->failed;
    }
}

long vm_hwm_kib(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// User and system CPU seconds of a process so far, and its minor page faults
// (each a first touch of fresh memory: dear under a hypervisor).
struct Usage {
    double cpu_s = 0;
    long faults = 0;
};
Usage usage(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream in(all.substr(all.rfind(')') + 2));
    std::string field;
    Usage u;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 10) u.faults = std::stol(field);
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    u.cpu_s = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    return u;
}

// Touches `bytes` of the calling thread's heap in blocks and frees them: the
// heap keeps the pages (trimming is off) for what the thread allocates next.
void warm_heap(std::size_t bytes) {
    constexpr std::size_t block = 64 * 1024;
    std::vector<void*> blocks;
    blocks.reserve(bytes / block + 1);
    for (std::size_t n = 0; n < bytes; n += block) {
        void* p = std::malloc(block);
        if (!p) break;
        std::memset(p, 1, block);  // not 0: malloc and a zeroing memset would become a calloc that touches nothing
        asm volatile("" : : "r"(p) : "memory");  // the stores stay: nothing reads them
        blocks.push_back(p);
    }
    for (void* p : blocks) std::free(p);
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 1000;
    int flood = 0;
    bool tls = false;
    int rounds = 1;
    std::string bin = RC_SIGNAL_BIN;
    std::vector<std::string> server_args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tls") tls = true;
        else if (a == "--flood" && i + 1 < argc) flood = std::atoi(argv[++i]);
        else if (a == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--" ) {
            for (++i; i < argc; ++i) server_args.emplace_back(argv[i]);
        } else if (std::isdigit(static_cast<unsigned char>(a[0]))) pairs = std::atoi(a.c_str());
        else {
            fmt::print(stderr, "usage: signal_load [pairs] [--tls] [--flood N] [--bin rc-signal] [--rounds R] [-- server options]\n");
            return 2;
        }
    }

    // The clients free each pair's memory as it ends and take as much for
    // the next: kept in the heap rather than handed back to the system (and
    // faulted in afresh, dear under a hypervisor). The server runs apart (exec).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);

    // Two sockets per pair on each side: the benchmark raises its limit
    // (root in the test namespace may pass the hard one); the server inherits it.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rlim_t want = std::max<rlim_t>(rl.rlim_max, static_cast<rlim_t>(4 * pairs + 4 * 1024));
    rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    std::filesystem::path certs;
    std::vector<std::string> argv_s{bin, "--port", "0"};
    if (tls) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "signal-load-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return 1;
        certs = tmpl;
        // An ECDSA P-256 certificate, as a server facing many handshakes would use:
        // with RSA-2048 the private-key operations alone take most of the time.
        std::string cmd = fmt::format(
            "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key "
            "-out srv.pem -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
            certs.string());
        if (std::system(cmd.c_str()) != 0) {
            fmt::print(stderr, "cannot make a test certificate (openssl)\n");
            return 1;
        }
        argv_s.insert(argv_s.end(), {"--cert", (certs / "srv.pem").string(), "--key", (certs / "srv.key").string()});
    }
    // The clients run on this machine too: unless told, the server takes half its cores.
    if (std::find(server_args.begin(), server_args.end(), "--threads") == server_args.end())
        argv_s.insert(argv_s.end(), {"--threads", std::to_string(std::max(1u, std::thread::hardware_concurrency() / 2))});
    argv_s.insert(argv_s.end(), server_args.begin(), server_args.end());
    fmt::print("server:");
    for (std::size_t i = 1; i < argv_s.size(); ++i)
        if (!argv_s[i].starts_with("/")) fmt::print(" {}", argv_s[i]);
    fmt::print("\n");
    std::vector<char*> args;
    for (auto& a : argv_s) args.push_back(a.data());
    args.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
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
    if (colon == std::string::npos) {
        fmt::print(stderr, "the server did not start\n");
        return 1;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(banner.substr(colon + 1).c_str()));
    Target target{tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), nullptr};
    if (tls) {
        target.tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        target.tls->load_verify_file((certs / "srv.pem").string());
        target.tls->set_verify_mode(ssl::verify_peer);
    }
    long base_kib = vm_hwm_kib(pid);

    // The clients' threads each run an io_context of their own, as the
    // server's do: no scheduler shared between threads, no strands, and
    // every pair (both of its sockets) on one thread, dealt out in turn.
    unsigned client_threads = std::max(2u, std::thread::hardware_concurrency() / 2);
    auto flood_count = std::make_shared<FloodCount>();
    auto flood_left = std::make_shared<std::atomic<int>>(flood);
    struct Round {
        int ok = 0;
        std::vector<double> ms;  // sorted
        double wall_s = 0;
        Usage server, client;    // used by this round
        double p99() const { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]; }
    };
    // Before the first round each client thread touches as much heap as its
    // share of the pairs takes and gives it back (kept: no trimming), so that
    // the load generator's own first touches of fresh memory, dear under a
    // hypervisor, fall outside the measured burst. The server gets no such help.
    const std::size_t warm_per_pair = tls ? 192 * 1024 : 32 * 1024;
    double warm_s = 0;
    auto run_round = [&](int round) {
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        for (unsigned i = 0; i < client_threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
        auto context = [&](std::size_t i) -> asio::io_context& { return *contexts[i % contexts.size()]; };
        std::size_t warm = round == 0 ? static_cast<std::size_t>(pairs) * warm_per_pair / client_threads : 0;
        std::latch ready(static_cast<std::ptrdiff_t>(client_threads)), go(1);
        auto w0 = clock_type::now();
        std::vector<std::thread> threads;
        for (auto& c : contexts)
            threads.emplace_back([&c, &ready, &go, warm] {
                warm_heap(warm);
                ready.count_down();
                go.wait();
                c->run();
            });
        ready.wait();
        if (round == 0) warm_s = std::chrono::duration<double>(clock_type::now() - w0).count();
        auto server0 = usage(pid);
        auto client0 = usage(getpid());
        // A flood starts first and goes on beside the first round's pairs: 32 guessers at once.
        for (int i = 0; round == 0 && flood > 0 && i < 32; ++i)
            asio::co_spawn(context(i), guesser(target, flood_left, flood_count), asio::detached);
        std::vector<Outcome> results(static_cast<std::size_t>(pairs));
        auto t0 = clock_type::now();
        for (int i = 0; i < pairs; ++i)
            asio::co_spawn(context(i), one_pair(target, i, round), [&results, i](std::exception_ptr e, Outcome o) {
                if (!e) results[i] = o;
            });
        go.count_down();
        for (auto& t : threads) t.join();
        Round r;
        r.wall_s = std::chrono::duration<double>(clock_type::now() - t0).count();
        for (auto& o : results) {
            r.ok += o.ok;
            r.ms.push_back(o.pair_ms);
        }
        std::sort(r.ms.begin(), r.ms.end());
        auto server1 = usage(pid);
        auto client1 = usage(getpid());
        r.server = {server1.cpu_s - server0.cpu_s, server1.faults - server0.faults};
        r.client = {client1.cpu_s - client0.cpu_s, client1.faults - client0.faults};
        return r;
    };
    std::vector<Round> done;
    for (int round = 0; round < rounds; ++round) done.push_back(run_round(round));
    long hwm = vm_hwm_kib(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!certs.empty()) std::filesystem::remove_all(certs);

    const Round& first = done.front();
    fmt::print("{}: pairs: {}  paired correctly: {}  lost or crossed: {}\n", tls ? "wss" : "ws", pairs, first.ok,
               pairs - first.ok);
    if (!first.ms.empty())
        fmt::print("time to pair: median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; all in {:.2f} s\n",
                   first.ms[first.ms.size() / 2], first.p99(), first.ms.back(), first.wall_s);
    if (flood > 0)
        fmt::print("guessing flood from one address: {} attempts, {} admitted, {} refused, {} failed\n", flood,
                   flood_count->admitted.load(), flood_count->refused.load(), flood_count->failed.load());
    fmt::print("CPU: server {:.2f} s, clients {:.2f} s\n", first.server.cpu_s, first.client.cpu_s);
    fmt::print("page faults: server {}, clients {}\n", first.server.faults, first.client.faults);
    fmt::print("clients warmed {} MiB of heap beforehand in {:.2f} s (not counted above)\n",
               static_cast<std::size_t>(pairs) * warm_per_pair >> 20, warm_s);
    // Later rounds meet a server (and clients) whose memory the first round already touched.
    for (std::size_t i = 1; i < done.size(); ++i) {
        const Round& r = done[i];
        fmt::print("round {}: paired correctly: {}; median {:.1f} ms, p99 {:.1f} ms; CPU: server {:.2f} s, clients "
                   "{:.2f} s; page faults: server {}, clients {}\n",
                   i + 1, r.ok, r.ms[r.ms.size() / 2], r.p99(), r.server.cpu_s, r.client.cpu_s, r.server.faults,
                   r.client.faults);
    }
    fmt::print("server VmHWM: {} KiB (at start {} KiB, +{:.1f} MiB)\n", hwm, base_kib, (hwm - base_kib) / 1024.0);
    bool goal = first.ok == pairs && first.p99() < 1000.0;
    fmt::print("goal (all paired, p99 under 1 s): {}\n", goal ? "met" : "NOT met");
    return goal ? 0 : 1;
}
