// rc-signal: the signaling server that local runs and tests use.
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "signal_server.hpp"

namespace {

constexpr const char* usage = R"(usage: rc-signal [options]

Serves the signaling WebSocket at /ws and the account endpoints POST /auth/*
on one port.

  --listen ADDR          address to listen on (default 127.0.0.1)
  --port N               port to listen on; 0 picks a free one (default 8080)
  --cert FILE            TLS certificate chain (PEM); with --key serves wss://
  --key FILE             TLS private key (PEM)
  --stun URL             a STUN server URL handed out in "config" (repeatable)
  --turn URL             a TURN server URL handed out in "config" (repeatable)
  --turn-secret-file F   file holding the TURN REST shared secret; each
                         "config" then carries time-limited credentials
  --turn-user NAME       user part of the TURN user name (default quorlink)
  --turn-ttl SECONDS     lifetime of TURN credentials (default 86400)
  --google-client-id ID  the OAuth client id ID tokens must be issued to;
                         without it (or --stand-in-idp) /auth/* answers 503
  --google-keys-url URL  the identity provider's key set (default
                         https://www.googleapis.com/oauth2/v3/certs)
  --stand-in-idp         also serve a stand-in identity provider under /idp/
                         (authorize, token, certs) and trust only its tokens;
                         for tests and local runs: refused unless --listen
                         is a loopback address
  --state FILE           keep accounts, 2FA secrets, trusted devices and
                         token digests in FILE, an SQLite database (0600,
                         WAL mode: put it on a local disk); a state file of
                         the older JSON form there is carried over once
  --session-ttl SECONDS  lifetime of a session token (default 7200)
  --device-ttl SECONDS   a device token unused this long is forgotten
                         (default 7776000, 90 days)
  --totp-attempts N      wrong 2FA codes in a row that lock an account
                         (default 5)
  --totp-lock SECONDS    the first lock; each next one doubles, at most an
                         hour (default 60)
  --hello-timeout SEC    time a new socket has to say hello (default 10)
  --threads N            threads serving the sockets (default: one per core
                         it may run on)

Limits against guessing and squatting share codes, counted per source
address (an IPv6 one by its /64); presence and own-device sockets carry a
session token and are not counted:
  --room-lifetime SEC    a share-code socket waits this long for its other
                         side, then it is told and closed (default 180)
  --max-waiting-per-source N
                         share-code sockets of one source in rooms at once,
                         waiting or negotiating (default 16)
  --max-waiting N        share-code sockets waiting for their other side,
                         from all sources (default 10000)
  --max-misses N         share codes a source may try without pairing
                         within the miss window; past that it is refused
                         for the first block, twice as long each next
                         time, at most the longest block (default 30)
  --miss-window SEC      the window misses are counted in (default 600)
  --first-block SEC      the first refusal past the misses (default 60)
  --max-block SEC        the longest refusal (default 3600)
  --max-sources N        sources the limits remember at once; when full,
                         the oldest counts of sources neither refused nor
                         waiting are forgotten (default 100000)
  --max-connections N    open sockets of every kind; one more is answered
                         503 and closed (default 20000)
  --max-connections-per-source N
                         open sockets of every kind from one source,
                         signed-in ones too; one more is answered 503 and
                         closed (default 1000)
  --help                 this text

On start it prints "listening on ws[s]://ADDR:PORT/ws" on standard output.
)";

bool parse_uint(const std::string& s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && p == s.data() + s.size();
}

// The cores this process may run on (taskset, cgroup cpusets), not all the machine has.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::string> read_secret(const std::string& path) {
    std::ifstream f(path);
    if (!f) return std::nullopt;
    std::string s;
    std::getline(f, s);
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    rc_signal::ServerOptions opts;
    opts.port = 8080;
    std::vector<std::string> args(argv + 1, argv + argc);
    unsigned threads = usable_cores();
    auto bad = [](std::string msg) {
        fmt::print(stderr, "rc-signal: {}\n(see rc-signal --help)\n", msg);
        return 2;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            fmt::print("{}", usage);
            return 0;
        }
        if (a == "--stand-in-idp") {
            opts.sign_in.stand_in_idp = true;
            continue;
        }
        if (i + 1 >= args.size()) return bad(fmt::format("unknown option or missing value: {}", a));
        const std::string& v = args[++i];
        std::uint64_t n = 0;
        if (a == "--listen") opts.address = v;
        else if (a == "--port") {
            if (!parse_uint(v, n) || n > 65535) return bad("--port takes a number from 0 to 65535");
            opts.port = static_cast<std::uint16_t>(n);
        } else if (a == "--cert") opts.cert_file = v;
        else if (a == "--key") opts.key_file = v;
        else if (a == "--stun") opts.ice.stun_urls.push_back(v);
        else if (a == "--turn") opts.ice.turn_urls.push_back(v);
        else if (a == "--turn-secret-file") {
            opts.ice.turn_secret = read_secret(v);
            if (!opts.ice.turn_secret) return bad(fmt::format("cannot read a secret from {}", v));
        } else if (a == "--turn-user") opts.ice.turn_user = v;
        else if (a == "--turn-ttl") {
            if (!parse_uint(v, n) || n == 0) return bad("--turn-ttl takes a positive number of seconds");
            opts.ice.turn_ttl = std::chrono::seconds(n);
        } else if (a == "--google-client-id") opts.sign_in.client_id = v;
        else if (a == "--google-keys-url") opts.sign_in.keys_url = v;
        else if (a == "--state") opts.accounts.state_file = v;
        else if (a == "--session-ttl" || a == "--device-ttl" || a == "--totp-lock") {
            if (!parse_uint(v, n) || n == 0) return bad(fmt::format("{} takes a positive number of seconds", a));
            auto& field = a == "--session-ttl" ? opts.accounts.session_ttl
                          : a == "--device-ttl" ? opts.accounts.device_ttl
                                                : opts.accounts.totp_lock;
            field = std::chrono::seconds(n);
        } else if (a == "--totp-attempts") {
            if (!parse_uint(v, n) || n == 0 || n > 1000) return bad("--totp-attempts takes a number from 1 to 1000");
            opts.accounts.totp_attempts = static_cast<unsigned>(n);
        } else if (a == "--hello-timeout") {
            if (!parse_uint(v, n) || n == 0) return bad("--hello-timeout takes a positive number of seconds");
            opts.hello_timeout = std::chrono::seconds(n);
        } else if (a == "--threads") {
            if (!parse_uint(v, n) || n == 0 || n > 1024) return bad("--threads takes a number from 1 to 1024");
            threads = static_cast<unsigned>(n);
        } else if (a == "--room-lifetime") {
            if (!parse_uint(v, n) || n == 0) return bad("--room-lifetime takes a positive number of seconds");
            opts.share.room_lifetime = std::chrono::seconds(n);
        } else if (a == "--miss-window" || a == "--first-block" || a == "--max-block") {
            if (!parse_uint(v, n) || n == 0 || n > 10'000'000)
                return bad(fmt::format("{} takes a number of seconds from 1 to 10000000", a));
            auto& field = a == "--miss-window"   ? opts.share.miss_window
                          : a == "--first-block" ? opts.share.first_block
                                                 : opts.share.max_block;
            field = std::chrono::seconds(n);
        } else if (a == "--max-waiting-per-source" || a == "--max-waiting" || a == "--max-misses" ||
                   a == "--max-sources" || a == "--max-connections" || a == "--max-connections-per-source") {
            if (!parse_uint(v, n) || n == 0 || n > 10'000'000) return bad(fmt::format("{} takes a number from 1 to 10000000", a));
            auto& field = a == "--max-waiting-per-source" ? opts.share.max_waiting_per_source
                          : a == "--max-waiting"          ? opts.share.max_waiting
                          : a == "--max-misses"           ? opts.share.max_misses_per_source
                          : a == "--max-sources"          ? opts.share.max_sources
                          : a == "--max-connections"      ? opts.max_connections
                                                          : opts.max_connections_per_source;
            field = static_cast<std::size_t>(n);
        } else {
            return bad(fmt::format("unknown option {}", a));
        }
    }

    if (opts.share.first_block > opts.share.max_block) return bad("--first-block is longer than --max-block");

    if (opts.sign_in.stand_in_idp) {
        if (opts.sign_in.client_id.empty()) return bad("--stand-in-idp needs --google-client-id");
        fmt::print(stderr, "rc-signal: the stand-in identity provider signs in anyone: for tests and local runs only\n");
    }

    opts.threads = threads;
    boost::asio::io_context ioc(1);
    bool tls = opts.cert_file.has_value();
    std::string address = opts.address;
    rc_signal::Server server(ioc, std::move(opts));
    auto port = server.listen();
    if (!port) {
        fmt::print(stderr, "rc-signal: {}\n", port.error().message);
        return 1;
    }
    bool v6 = address.find(':') != std::string::npos;
    fmt::print("listening on {}://{}{}{}:{}/ws\n", tls ? "wss" : "ws", v6 ? "[" : "", address, v6 ? "]" : "", *port);
    std::fflush(stdout);

    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        server.stop();
        ioc.stop();
    });
    ioc.run();
    return 0;
}
