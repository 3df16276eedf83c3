// rc-signal under load: N share-code pairs rendezvous at once against the real
// server binary on loopback, plain or over TLS, optionally beside a flood of
// wrong codes from one address. Reports time to pair (median, p99), the
// server's peak memory (VmHWM) and whether every pair got its own partner's
// messages.
//
//   scripts/netns-run build/release/bench/signal_load [pairs] [--tls] [--flood N]
//       [--bin path/to/rc-signal] [--rounds R]
//       [--state-dir DIR [--devices N] [--device-sessions RATE]] [--gap MS] [-- rc-signal options]
//
// With --rounds the same server meets the burst R times, one after the
// other; the goal is judged on the first (a fresh server, as before), the
// later rounds show what a burst costs once the memory is in use.
// With --state-dir the server keeps its accounts in DIR (put it on a real
// disk, not tmpfs), seeded with N trusted devices (default 2,000) in the
// older JSON state form, which every rc-signal reads; with
// --device-sessions a loop asks for device sessions at RATE a second, the
// devices in turn, from before the first round to the end of the last, and
// the goal becomes a pairing p99 under 30 ms in every round. --gap spreads
// the rounds over time, a pause of MS between two.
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
#include <mutex>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "rc_net/any_stream.hpp"
#include "rc_net/signal_msg.hpp"
#include "rc_net/web_crypto.hpp"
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

// The trusted devices of a server that ran before: accounts of twenty
// devices each (the most an account may trust), each device's token known
// here, written as the older JSON state file. Each was last used two hours
// ago, so that its first session also records its use.
std::vector<std::string> seed_state(const std::filesystem::path& file, int devices) {
    auto hex = [](std::string_view bytes) {
        std::string out;
        for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
        return out;
    };
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json accounts = nlohmann::json::array(), devs = nlohmann::json::array();
    std::vector<std::string> tokens;
    for (int i = 0; i < devices; ++i) {
        std::string sub = fmt::format("bench-{}", i / 20);
        if (i % 20 == 0)
            accounts.push_back({{"sub", sub}, {"email", sub + "@example.com"}, {"last_step", 0},
                                {"totp", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}});
        tokens.push_back(rc_net::web::base64url(rc_net::web::random_bytes(32)));
        devs.push_back({{"id", hex(rc_net::web::random_bytes(16))}, {"account", sub}, {"name", fmt::format("Desk {}", i)},
                        {"token_sha256", hex(rc_net::web::sha256(tokens.back()))}, {"last_used", now - 7200}});
    }
    nlohmann::json doc = {{"version", 1}, {"accounts", accounts}, {"devices", devs}, {"sessions", nlohmann::json::array()}};
    std::ofstream(file) << doc.dump();
    return tokens;
}

struct SessionLoad {
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};  // answered, but not 200
    std::atomic<int> failed{0};   // no answer
    std::atomic<int> skipped{0};  // not asked: as many as the loop keeps open were still waiting
    std::atomic<int> in_flight{0};
    std::mutex mu;
    std::vector<double> ms;
};

// Requests the loop keeps open at most: a server that falls behind is met
// at the rate it keeps up with, and the skipped ticks say by how much.
constexpr int max_sessions_in_flight = 64;

// One device session, as the program asks for it: a POST on a connection of its own.
asio::awaitable<void> device_session(Target t, std::string token, std::shared_ptr<SessionLoad> load) {
    struct Done {
        SessionLoad& l;
        ~Done() { --l.in_flight; }
    } done{*load};
    namespace http = beast::http;
    auto t0 = clock_type::now();
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    auto [cec] = co_await sock.async_connect(t.server, tuple_awaitable);
    if (cec) {
        ++load->failed;
        co_return;
    }
    beast::tcp_stream tcp_s(std::move(sock));
    auto stream = t.tls ? AnyStream::tls(std::move(tcp_s), t.tls) : AnyStream::plain(std::move(tcp_s));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
    http::request<http::string_body> req{http::verb::post, "/auth/device-session", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = nlohmann::json{{"device_token", token}}.dump();
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, req, tuple_awaitable);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(stream, buf, res, tuple_awaitable);
    if (hec || wec || rec) {
        ++load->failed;
        co_return;
    }
    ++(res.result_int() == 200 ? load->ok : load->refused);
    std::lock_guard lk(load->mu);
    load->ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
}

// Asks for device sessions at `rate` a second, the tokens in turn, until told to stop.
asio::awaitable<void> session_loop(Target t, std::shared_ptr<const std::vector<std::string>> tokens, int rate,
                                   std::shared_ptr<SessionLoad> load, std::shared_ptr<std::atomic<bool>> stop) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer tick(ex);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = clock_type::now();
    for (std::size_t k = 0; !*stop; ++k) {
        if (load->in_flight < max_sessions_in_flight) {
            ++load->in_flight;
            asio::co_spawn(ex, device_session(t, (*tokens)[k % tokens->size()], load), asio::detached);
        } else {
            ++load->skipped;
        }
        next += period;
        tick.expires_at(next);
        co_await tick.async_wait(tuple_awaitable);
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
    std::string state_dir;
    int devices = 2000;
    int session_rate = 0;
    int gap_ms = 0;
    std::string bin = RC_SIGNAL_BIN;
    std::vector<std::string> server_args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tls") tls = true;
        else if (a == "--flood" && i + 1 < argc) flood = std::atoi(argv[++i]);
        else if (a == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--state-dir" && i + 1 < argc) state_dir = argv[++i];
        else if (a == "--devices" && i + 1 < argc) devices = std::max(1, std::atoi(argv[++i]));
        else if (a == "--device-sessions" && i + 1 < argc) session_rate = std::max(0, std::atoi(argv[++i]));
        else if (a == "--gap" && i + 1 < argc) gap_ms = std::max(0, std::atoi(argv[++i]));
        else if (a == "--" ) {
            for (++i; i < argc; ++i) server_args.emplace_back(argv[i]);
        } else if (std::isdigit(static_cast<unsigned char>(a[0]))) pairs = std::atoi(a.c_str());
        else {
            fmt::print(stderr, "usage: signal_load [pairs] [--tls] [--flood N] [--bin rc-signal] [--rounds R] "
                               "[--state-dir DIR [--devices N] [--device-sessions RATE]] [--gap MS] [-- server options]\n");
            return 2;
        }
    }
    if (session_rate > 0 && state_dir.empty()) {
        fmt::print(stderr, "--device-sessions needs --state-dir\n");
        return 2;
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
    auto tokens = std::make_shared<std::vector<std::string>>();
    if (!state_dir.empty()) {
        // A fresh state each run: the older form, which the server reads (or carries over) at its start.
        std::filesystem::path dir = state_dir;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        *tokens = seed_state(dir / "state.json", devices);
        argv_s.insert(argv_s.end(), {"--google-client-id", "signal-load", "--state", (dir / "state.json").string()});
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
    // The device-session loop on a thread of its own, from before the first round to after the last.
    auto load = std::make_shared<SessionLoad>();
    auto stop_loop = std::make_shared<std::atomic<bool>>(false);
    asio::io_context loop_ctx(1);
    std::thread loop_thread;
    double loop_s = 0;
    auto loop_start = clock_type::now();
    if (session_rate > 0) {
        asio::co_spawn(loop_ctx, session_loop(target, tokens, session_rate, load, stop_loop), asio::detached);
        loop_thread = std::thread([&] { loop_ctx.run(); });
        std::this_thread::sleep_for(std::chrono::seconds(2));  // under way before the pairs come
    }
    std::vector<Round> done;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        done.push_back(run_round(round));
    }
    if (session_rate > 0) {
        *stop_loop = true;
        loop_thread.join();
        loop_s = std::chrono::duration<double>(clock_type::now() - loop_start).count();
    }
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
    if (done.size() > 1) {
        std::vector<double> p99s;
        for (const auto& r : done) p99s.push_back(r.p99());
        std::sort(p99s.begin(), p99s.end());
        fmt::print("pairing p99 of the {} rounds: median {:.1f} ms, worst {:.1f} ms\n", p99s.size(), p99s[p99s.size() / 2],
                   p99s.back());
    }
    fmt::print("server VmHWM: {} KiB (at start {} KiB, +{:.1f} MiB)\n", hwm, base_kib, (hwm - base_kib) / 1024.0);
    if (session_rate > 0) {
        std::sort(load->ms.begin(), load->ms.end());
        auto at = [&](double q) { return load->ms.empty() ? 0.0 : load->ms[std::min(load->ms.size() - 1, static_cast<std::size_t>(load->ms.size() * q))]; };
        fmt::print("device sessions of {} devices: {} issued, {} refused, {} unanswered, {} not asked (too many "
                   "waiting) in {:.1f} s ({:.0f}/s); answered in median {:.1f} ms, p99 {:.1f} ms\n",
                   devices, load->ok.load(), load->refused.load(), load->failed.load(), load->skipped.load(), loop_s,
                   load->ok / loop_s, at(0.5), at(0.99));
        double worst = 0;
        bool all_paired = true;
        for (const auto& r : done) {
            worst = std::max(worst, r.p99());
            all_paired = all_paired && r.ok == pairs;
        }
        bool goal = all_paired && worst < 30.0 && load->refused == 0 && load->failed == 0 && load->skipped == 0;
        fmt::print("goal (all paired, every round's p99 under 30 ms beside the sessions): {} (worst p99 {:.1f} ms)\n",
                   goal ? "met" : "NOT met", worst);
        return goal ? 0 : 1;
    }
    bool goal = first.ok == pairs && first.p99() < 1000.0;
    fmt::print("goal (all paired, p99 under 1 s): {}\n", goal ? "met" : "NOT met");
    return goal ? 0 : 1;
}
