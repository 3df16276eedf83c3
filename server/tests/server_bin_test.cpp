// The rc-signal executable: its command line, and one session against it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "rc_net/signal_ws.hpp"
#include "test_server.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using rc_net::signal::Msg;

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

TEST(RcSignalBin, command_line_help_and_refusals) {
    auto help = run_cmd("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* opt : {"--listen", "--port", "--cert", "--key", "--stun", "--turn", "--turn-secret-file", "--tokens"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    EXPECT_EQ(run_cmd("--bogus 1").status, 2);
    EXPECT_EQ(run_cmd("--port 70000").status, 2);
    EXPECT_EQ(run_cmd("--tokens /nonexistent/tokens").status, 2);
    EXPECT_EQ(run_cmd("--port 0 --cert /nonexistent.pem --key /nonexistent.key").status, 1);
}

TEST(RcSignalBin, serves_signaling_on_the_port_it_prints) {
    std::string tokens = "/tmp/rc-signal-bin-test-tokens";
    std::ofstream(tokens) << "tok-1 acct dev-1\n";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string bin = RC_SIGNAL_BIN;
    std::vector<std::string> args{bin, "--port", "0", "--stun", "stun:10.203.0.1:3478", "--tokens", tokens};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(spawned, 0);
    close(out[1]);
    std::string banner;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') banner += c;
    close(out[0]);
    ASSERT_EQ(banner.rfind("listening on ws://127.0.0.1:", 0), 0u) << banner;
    std::string url = banner.substr(std::string("listening on ").size());

    rc_test::Client cl(1);
    auto got = cl.run([](std::string u) -> asio::awaitable<std::string> {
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
        Msg reg = Msg::Register{"tok-1", "Desk"};
        co_await rc_net::signal::send(*host, reg);
        auto r = co_await rc_net::signal::recv(*host);
        if (!r || !r->get_if<Msg::Registered>()) co_return "not registered";
        co_return urls + " " + r->get_if<Msg::Registered>()->device_id;
    }(url));
    EXPECT_EQ(got, "stun:10.203.0.1:3478 dev-1");
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::remove(tokens.c_str());
}

}  // namespace
