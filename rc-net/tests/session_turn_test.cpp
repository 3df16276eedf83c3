// A relayed session through a real TURN server (coturn, started here on the
// test network with a test user and nothing read from /etc).
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <unistd.h>

#include "ql_test/prerequisite.hpp"
#include "ql_test/process.hpp"
#include "ql_test/session_fixture.hpp"

namespace rc_net::test {
namespace {

constexpr const char* turn_ip = "10.203.0.1";
constexpr int turn_port = 34780;

class Coturn {
public:
    Coturn() {
        dir_ = std::filesystem::temp_directory_path() / ("rc-turn-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::vector<std::string> args = {
            "turnserver", "-n", "--no-cli", "--lt-cred-mech", "--user=rcuser:rc-secret", "--realm=quorlink.test",
            std::string("--listening-ip=") + turn_ip, std::string("--relay-ip=") + turn_ip,
            "--listening-port=" + std::to_string(turn_port), "--min-port=49200", "--max-port=49300", "--no-tls",
            "--no-dtls", "--simple-log", "--log-file=" + (dir_ / "turn.log").string(),
            "--pidfile=" + (dir_ / "turn.pid").string(), "--db=" + (dir_ / "turndb").string(), "--no-stdout-log"};
        // Its complaints about protocols this kernel lacks are noise here.
        server_.emplace(std::move(args), std::vector<std::string>{}, "/dev/null");
    }
    ~Coturn() {
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // True once the UDP listener is bound.
    bool wait_ready(std::chrono::milliseconds limit) {
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", turn_port);
        return eventually(
            [&] {
                std::ifstream udp("/proc/net/udp");
                std::string all((std::istreambuf_iterator<char>(udp)), {});
                return all.find(port) != std::string::npos;
            },
            limit);
    }

private:
    std::filesystem::path dir_;
    std::optional<ql_test::Child> server_;
};

TEST(TurnRelay, forced_relay_session_opens_through_coturn_and_reports_relay) {
    Coturn turn;
    QL_REQUIRE(turn.wait_ready(5s), "turnserver (coturn) did not start (scripts/setup-deps)");
    ::setenv("RC_FORCE_RELAY", "1", 1);
    std::vector<RtcIceServer> ice = {
        RtcIceServer{{std::string("turn:") + turn_ip + ":" + std::to_string(turn_port) + "?transport=udp"}, "rcuser",
                     "rc-secret"}};
    Runtime rt;
    Pair p;
    try {
        p = connect_pair(rt, ice, ice);
    } catch (...) {
        ::unsetenv("RC_FORCE_RELAY");
        throw;
    }
    ::unsetenv("RC_FORCE_RELAY");
    for (auto* s : {p.host.session.get(), p.viewer.session.get()}) {
        auto link = rt.run(s->link());
        ASSERT_TRUE(link);
        EXPECT_TRUE(link->relay) << link->pair;
        std::cerr << "link: " << link->pair << "\n";
        EXPECT_NE(link->pair.find("relay"), std::string::npos);
    }
    ASSERT_TRUE(rt.run(p.viewer.session->send_input(InputMsg{InputMsg::Kf{}})));
    EXPECT_TRUE(next_of<Incoming::Input>(p.host.rx));
}

}  // namespace
}  // namespace rc_net::test
