// The rc-signal executable: its command line, and signaling and accounts
// against it, with nothing secret in what it writes.
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/secrets.hpp"
#include "rc_net/signal_ws.hpp"
#include "test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using rc_net::signal::Msg;
using namespace std::chrono_literals;

struct Run {
    int status;
    std::string out;
};

Run run_cmd(const std::string& args) {
    std::string cmd = std::string(RC_SIGNAL_BIN) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string slurp(const fs::path& p) { return rc_test::slurp(p.string()); }

TEST(RcSignalBin, command_line_help_and_refusals) {
    auto help = run_cmd("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* opt : {"--listen", "--port", "--cert", "--key", "--stun", "--turn", "--turn-secret-file",
                            "--google-client-id", "--google-keys-url", "--stand-in-idp", "--state", "--session-ttl",
                            "--device-ttl", "--totp-attempts", "--totp-lock", "--threads", "--room-lifetime",
                            "--max-waiting-per-source", "--max-waiting", "--max-misses", "--miss-window",
                            "--first-block", "--max-block", "--max-sources", "--max-connections",
                            "--max-connections-per-source"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    EXPECT_EQ(run_cmd("--bogus 1").status, 2);
    EXPECT_EQ(run_cmd("--port 70000").status, 2);
    EXPECT_EQ(run_cmd("--stand-in-idp").status, 2);
    // It signs in whoever types an e-mail address: on a loopback address only.
    for (const char* addr : {"0.0.0.0", "10.203.0.1", "::"}) {
        auto r = run_cmd(fmt::format("--port 0 --stand-in-idp --google-client-id x --listen {}", addr));
        EXPECT_EQ(r.status, 1) << addr;
        EXPECT_NE(r.out.find("the stand-in identity provider serves only on a loopback address, not on"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(run_cmd("--session-ttl 0").status, 2);
    EXPECT_EQ(run_cmd("--first-block 120 --max-block 60").status, 2);
    EXPECT_EQ(run_cmd("--port 0 --cert /nonexistent.pem --key /nonexistent.key").status, 1);
    // A damaged state file stops the start instead of being overwritten.
    std::string damaged = "/tmp/rc-signal-bin-test-damaged.json";
    std::ofstream(damaged) << "{\"version\":1,\"accounts\":[{}]}";
    auto r = run_cmd("--port 0 --state " + damaged);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("damaged"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(damaged), "{\"version\":1,\"accounts\":[{}]}");
    std::remove(damaged.c_str());
}

TEST(RcSignalBin, serves_signaling_and_accounts_and_logs_no_secret) {
    QL_REQUIRE(ql_test::on_path("oathtool"), "oathtool (package oathtool)");
    auto dir = fs::temp_directory_path() / fmt::format("rc-signal-bin-{}", ::getpid());
    fs::create_directories(dir);
    auto state = dir / "state.json";
    auto log = dir / "out.log";
    ql_test::Child srv({RC_SIGNAL_BIN, "--port", "0", "--stun", "stun:10.203.0.1:3478", "--stand-in-idp",
                        "--google-client-id", rc_test::test_client_id, "--state", state.string()},
                       {}, log.string());
    std::string url = rc_test::announced_url(log.string());
    ASSERT_TRUE(url.starts_with("ws://127.0.0.1:")) << slurp(log);
    std::string base = "http" + url.substr(2, url.size() - 5);

    std::vector<std::string> secrets;
    auto id_token = rc_test::stand_in_id_token(base, "ana@example.com");
    secrets.push_back(id_token);
    auto login = rc_test::post_json(base, "/auth/login", {{"id_token", id_token}});
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.body["enrolled"], false);
    auto enroll = rc_test::post_json(base, "/auth/enroll", {{"id_token", id_token}});
    ASSERT_EQ(enroll.status, 200) << enroll.body;
    std::string secret = enroll.body["secret_base32"];
    secrets.push_back(secret);
    EXPECT_EQ(rc_test::post_json(base, "/auth/totp", {{"code", "000000"}, {"id_token", id_token}}).status, 401);
    std::string code = rc_test::oathtool_code(secret);
    secrets.push_back(code);
    auto totp = rc_test::post_json(base, "/auth/totp", {{"code", code}, {"id_token", id_token}});
    ASSERT_EQ(totp.status, 200) << totp.body;
    secrets.push_back(totp.body["session"]);
    auto dev = rc_test::post_json(base, "/auth/device-enroll", {{"name", "Desk"}, {"session", totp.body["session"]}});
    ASSERT_EQ(dev.status, 200) << dev.body;
    secrets.push_back(dev.body["device_token"]);
    auto restored = rc_test::post_json(base, "/auth/device-session", {{"device_token", dev.body["device_token"]}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.body["device_id"], dev.body["id"]);
    secrets.push_back(restored.body["session"]);

    // The restored session is the one presence registers with.
    rc_test::Client cl(1);
    auto got = cl.run([](std::string u, std::string session) -> asio::awaitable<std::string> {
        auto viewer = co_await rc_net::signal::connect_ws(u);
        if (!viewer) co_return viewer.error().message;
        Msg hello = Msg::Hello{"viewer", "BIN"};
        co_await rc_net::signal::send(*viewer, hello);
        auto cfg = co_await rc_net::signal::recv(*viewer);
        if (!cfg || !cfg->get_if<Msg::Config>()) co_return "no config";
        std::string urls;
        for (auto& s : cfg->get_if<Msg::Config>()->ice_servers)
            for (auto& x : s.urls) urls += x;
        auto host = co_await rc_net::signal::connect_ws(u);
        Msg reg = Msg::Register{session, "Desk"};
        co_await rc_net::signal::send(*host, reg);
        auto r = co_await rc_net::signal::recv(*host);
        if (!r || !r->get_if<Msg::Registered>()) co_return "not registered";
        co_return urls + " " + r->get_if<Msg::Registered>()->device_id;
    }(url, restored.body["session"]));
    EXPECT_EQ(got, "stun:10.203.0.1:3478 " + dev.body["id"].get<std::string>());

    // A presence connection that no longer answers (its host gone without a
    // word) gives the device to the next registration after a ping, logged.
    auto moved = cl.run([](std::string u, std::string session) -> asio::awaitable<std::string> {
        auto silent = co_await rc_net::signal::connect_ws(u);
        Msg reg = Msg::Register{session, "Desk"};
        co_await rc_net::signal::send(*silent, reg);
        auto r = co_await rc_net::signal::recv(*silent);
        if (!r || !r->get_if<Msg::Registered>()) co_return "not registered";
        // Read no more: a ping now goes unanswered.
        auto next = co_await rc_net::signal::connect_ws(u);
        co_await rc_net::signal::send(*next, reg);
        auto n = co_await rc_net::signal::recv(*next);
        co_return n ? std::string(n->type()) : n.error().message;
    }(url, restored.body["session"]));
    EXPECT_EQ(moved, "registered");
    EXPECT_NE(slurp(log).find(fmt::format("[rc-signal] device {}: presence moved to a newer connection (the older one "
                                          "did not answer a ping)",
                                          dev.body["id"].get<std::string>())),
              std::string::npos)
        << slurp(log);

    srv.stop();
    EXPECT_EQ(srv.wait_for(0ms), 0) << "rc-signal did not stop cleanly";
    EXPECT_EQ(ql_test::secrets_in(slurp(log), secrets), std::vector<std::string>{});
    std::erase(secrets, secret);  // the state file must keep the TOTP secret to check codes
    EXPECT_EQ(ql_test::secrets_in(slurp(state) + slurp(fs::path(state.string() + "-wal")), secrets),
              std::vector<std::string>{});
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove_all(dir);
}

TEST(RcSignalBin, the_limit_settings_take_effect) {
    auto log = fs::temp_directory_path() / fmt::format("rc-signal-limits-{}.log", ::getpid());
    ql_test::Child srv({RC_SIGNAL_BIN, "--port", "0", "--max-misses", "1", "--miss-window", "30", "--first-block", "7",
                        "--max-block", "7"},
                       {}, log.string());
    std::string url = rc_test::announced_url(log.string());
    ASSERT_FALSE(url.empty()) << slurp(log);
    rc_test::Client cl(1);
    // Codes nobody hosts, each given up, until the source is refused for the first block. The
    // default allows thirty; with one, the refusal comes from the second miss on, as soon as the
    // server has seen two of the closed sockets go (a loaded machine may see them late).
    auto got = cl.run([](std::string u) -> asio::awaitable<std::pair<std::string, int>> {
        for (int i = 0; i < 8; ++i) {
            auto ws = co_await rc_net::signal::connect_ws(u);
            if (!ws) co_return std::pair{ws.error().message, i};
            Msg hello = Msg::Hello{"viewer", fmt::format("NOBODY{}", i)};
            co_await rc_net::signal::send(*ws, hello);
            auto m = co_await rc_net::signal::recv(*ws);
            if (m && m->get_if<Msg::Error>()) co_return std::pair{m->get_if<Msg::Error>()->reason, i};
            co_await rc_test::sleep_for(100ms);  // mostly, its leave is counted before the next hello
        }
        co_return std::pair{std::string("never refused"), 8};
    }(url));
    EXPECT_EQ(got.first, "too many share codes that nobody answered from your address: try again in 7 s");
    EXPECT_GE(got.second, 2);
    EXPECT_LT(got.second, 8);
    srv.stop();
    fs::remove(log);
}

TEST(RcSignalBin, serves_on_one_thread_per_core_it_may_run_on) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    QL_REQUIRE(CPU_COUNT(&allowed) >= 2, "two cores to run on");
    // The server's threads with one, then two of the cores this test may use.
    std::vector<long> threads;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0; cpu < CPU_SETSIZE && threads.size() < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &some);
        auto log = fs::temp_directory_path() / fmt::format("rc-signal-threads-{}.log", ::getpid());
        // A child takes the mask of the thread that starts it.
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        ql_test::Child srv({RC_SIGNAL_BIN, "--port", "0"}, {}, log.string());
        sched_setaffinity(0, sizeof allowed, &allowed);
        ASSERT_FALSE(rc_test::announced_url(log.string()).empty()) << slurp(log);
        std::istringstream status(slurp(fmt::format("/proc/{}/status", srv.pid())));
        for (std::string l; std::getline(status, l);)
            if (l.starts_with("Threads:")) threads.push_back(std::stol(l.substr(8)));
        srv.stop();
        fs::remove(log);
    }
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[1] - threads[0], 1) << threads[0] << " then " << threads[1];
}

}  // namespace
