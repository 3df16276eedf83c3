#include "ql_test/netpair.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "ql_test/poll.hpp"

namespace ql_test {

namespace {

using namespace std::chrono_literals;

constexpr const char* loss_table = "ql_netpair_loss";

std::string ns_of(pid_t pid) {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/" + (pid > 0 ? std::to_string(pid) : "self") + "/ns/net", ec);
    return ec ? std::string() : link.string();
}

// Runs argv to its end (10 s at most); its status, output in `out`.
int run_argv(std::vector<std::string> argv, std::string* out) {
    char tmpl[] = "/tmp/ql-netpair-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return -1;
    ::close(fd);
    int status = -1;
    {
        Child c(std::move(argv), {}, tmpl);
        if (c.started()) {
            if (auto st = c.wait_for(10s)) status = *st;
        }
    }
    if (out) {
        std::ifstream in(tmpl);
        *out = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    ::unlink(tmpl);
    return status;
}

}  // namespace

std::optional<std::string> NetPair::missing() {
    if (::geteuid() != 0) return "root (run under scripts/netns-run)";
    for (const char* tool : {"unshare", "nsenter", "ip", "tc", "nft", "sleep"})
        if (!on_path(tool)) return std::string(tool) + " (scripts/setup-deps)";
    return std::nullopt;
}

NetPair::NetPair() {
    if (auto m = missing()) {
        error_ = "missing " + *m;
        return;
    }
    const std::string own = ns_of(0);
    // The holders read a pipe of ours to its end: they go, and the
    // namespaces with them, when we do, even when a test aborts.
    for (int i = 0; i < 2; ++i) {
        holder_[i] = std::make_unique<Child>(Child::piped({"unshare", "-n", "cat"}));
        if (!holder_[i]->started()) {
            fail("cannot start unshare");
            return;
        }
    }
    // unshare keeps its pid and execs cat; until it has unshared, the pid
    // still shows our namespace.
    bool apart = eventually(
        [&] {
            for (auto& h : holder_) {
                auto ns = ns_of(h->pid());
                if (ns.empty() || ns == own) return false;
            }
            return true;
        },
        5s, 5ms);
    if (!apart) {
        fail("the namespace holders did not get namespaces of their own");
        return;
    }
    // Made right in the two namespaces: the test's own rc0/rc1 keep their names.
    std::string out;
    auto h = std::to_string(pid(Side::host)), v = std::to_string(pid(Side::viewer));
    if (run_argv({"ip", "link", "add", "name", "rc0", "netns", h, "type", "veth", "peer", "name", "rc1", "netns", v},
                 &out) != 0) {
        fail("ip link add: " + out);
        return;
    }
    struct Conf {
        Side side;
        const char* dev;
        const char* addr;
    };
    for (const Conf& c : {Conf{Side::host, "rc0", "10.203.0.1/24"}, Conf{Side::viewer, "rc1", "10.203.0.2/24"}}) {
        for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                             std::vector<std::string>{"ip", "addr", "add", c.addr, "dev", c.dev},
                                             std::vector<std::string>{"ip", "link", "set", c.dev, "up"}}) {
            if (run(c.side, cmd, &out) != 0) {
                fail(cmd[1] + " " + cmd[2] + " " + cmd[3] + ": " + out);
                return;
            }
        }
    }
    ok_ = true;
}

NetPair::~NetPair() {
    // The veth, its qdisc and the nftables table go with the namespaces.
    for (auto& h : holder_)
        if (h) h->kill();
}

bool NetPair::fail(std::string what) {
    error_ = std::move(what);
    ok_ = false;
    return false;
}

pid_t NetPair::pid(Side s) const {
    const auto& h = holder_[s == Side::host ? 0 : 1];
    return h ? h->pid() : -1;
}

std::vector<std::string> NetPair::in(Side s, std::vector<std::string> argv) const {
    std::vector<std::string> all = {"nsenter", "-t", std::to_string(pid(s)), "-n", "--"};
    all.insert(all.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return all;
}

std::unique_ptr<Child> NetPair::spawn(Side s, std::vector<std::string> argv, std::vector<std::string> env_changes,
                                      const std::string& out_path) const {
    return std::make_unique<Child>(in(s, std::move(argv)), std::move(env_changes), out_path);
}

int NetPair::run(Side s, std::vector<std::string> argv, std::string* out) const {
    return run_argv(in(s, std::move(argv)), out);
}

bool NetPair::cap(const std::string& rate) {
    // A small bucket (a few packets) so that the rate holds over tens of ms;
    // 200 ms of queue like a modest home router, beyond which tbf drops.
    std::string out;
    if (run(Side::host, {"tc", "qdisc", "replace", "dev", "rc0", "root", "tbf", "rate", rate, "burst", "6k", "latency",
                         "200ms"},
            &out) != 0)
        return fail("tc qdisc replace tbf " + rate + ": " + out);
    capped_ = true;
    return true;
}

bool NetPair::uncap() {
    if (!capped_) return true;
    std::string out;
    if (run(Side::host, {"tc", "qdisc", "del", "dev", "rc0", "root"}, &out) != 0) return fail("tc qdisc del: " + out);
    capped_ = false;
    return true;
}

bool NetPair::loss(int percent) {
    if (!no_loss()) return false;
    std::string out;
    const std::vector<std::vector<std::string>> cmds = {
        {"nft", "add", "table", "inet", loss_table},
        {"nft", "add", "chain", "inet", loss_table, "input", "{ type filter hook input priority 0; }"},
        {"nft", "add", "rule", "inet", loss_table, "input", "meta", "l4proto", "udp", "numgen", "random", "mod", "100",
         "<", std::to_string(percent), "drop"},
    };
    for (const auto& cmd : cmds)
        if (run(Side::viewer, cmd, &out) != 0) return fail("nft: " + out);
    lossy_ = true;
    return true;
}

bool NetPair::no_loss() {
    if (!lossy_) return true;
    std::string out;
    if (run(Side::viewer, {"nft", "delete", "table", "inet", loss_table}, &out) != 0)
        return fail("nft delete table: " + out);
    lossy_ = false;
    return true;
}

}  // namespace ql_test
