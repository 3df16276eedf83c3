// The name lookup of the signal URL under the connect bound: a resolver whose
// name servers never answer. The servers are made silent in a network
// namespace of this binary's own (QL_OWN_NETNS), so nothing else is touched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ql_test/own_netns.hpp"
#include "ql_test/runtime.hpp"
#include "rc_net/signal_ws.hpp"

namespace {

using namespace std::chrono_literals;

// Every name server the system's resolver asks, answering nothing: each
// address is put on lo here and a UDP socket on port 53 takes the queries.
class SilentNameServers {
public:
    SilentNameServers() {
        std::vector<std::string> addrs;
        std::ifstream conf("/etc/resolv.conf");
        for (std::string line; std::getline(conf, line);) {
            std::istringstream in(line);
            std::string key, addr;
            if (in >> key >> addr && key == "nameserver") addrs.push_back(addr);
        }
        if (addrs.empty()) addrs.push_back("127.0.0.1");  // the resolver's default
        for (const auto& a : addrs) silence(a);
    }
    ~SilentNameServers() {
        for (int fd : fds_) ::close(fd);
    }
    bool asked() const {
        char b;
        for (int fd : fds_)
            if (::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0) return true;
        return false;
    }

private:
    void silence(const std::string& addr) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        bool v6 = addr.find(':') != std::string::npos;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(53);
            if (::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr) != 1) return;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(53);
            if (::inet_pton(AF_INET, addr.c_str(), &a->sin_addr) != 1) return;
            len = sizeof *a;
        }
        if (!addr.starts_with("127.") && addr != "::1") {
            auto cmd = fmt::format("ip {} addr add {}/{} dev lo", v6 ? "-6" : "-4", addr, v6 ? 128 : 32);
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot add " + addr + " to lo");
        }
        int fd = ::socket(ss.ss_family, SOCK_DGRAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
            throw std::runtime_error("cannot take port 53 of " + addr);
        fds_.push_back(fd);
    }
    std::vector<int> fds_;
};

TEST(SignalLookup, a_lookup_that_hangs_ends_within_the_connect_bound_with_a_clear_error) {
    const char* own = std::getenv("QL_OWN_NETNS");
    if (!own || std::string(own) != "entered") {
        if (std::getenv("CI")) FAIL() << "needs a network namespace of its own (QL_OWN_NETNS=1 under netns-run)";
        GTEST_SKIP() << "needs a network namespace of its own";
    }
    // Each unanswered query takes the resolver 3 s; the bound is 1 s.
    ::setenv("RES_OPTIONS", "timeout:3 attempts:1", 1);
    SilentNameServers dns;
    ql_test::Runtime rt(2);
    rc_net::signal::SignalTimings t;
    t.connect_timeout = 1s;
    const auto t0 = std::chrono::steady_clock::now();
    auto ws = rt.run(rc_net::signal::connect_ws("ws://signal.quorlink.test:8080/ws", t));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message, "cannot resolve signal.quorlink.test: no answer within 1 s");
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(dns.asked()) << "the lookup never reached a name server: nothing hung";
}

}  // namespace

int main(int argc, char** argv) {
    if (int failed = ql_test::enter_own_netns_if_asked(argc, argv, QL_NETNS_RUN)) return failed;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
