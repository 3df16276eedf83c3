// Two network namespaces joined by one veth pair, for tests whose peers must
// see a real bottleneck: tbf shapes only traffic that crosses a veth between
// two namespaces (inside one namespace it goes through lo). Made inside the
// test's own namespace; each side is held by an `unshare -n` child, so there
// are no global `ip netns` names to clean up, and the sides vanish with their
// holders (which end with the test's process). The host side is rc0 10.203.0.1/24, the viewer
// side rc1 10.203.0.2/24, lo up in each.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "ql_test/process.hpp"

namespace ql_test {

class NetPair {
public:
    enum class Side { host, viewer };
    static constexpr const char* host_addr = "10.203.0.1";
    static constexpr const char* viewer_addr = "10.203.0.2";

    // What this machine lacks for it (root, unshare, nsenter, ip, tc, nft),
    // or none.
    static std::optional<std::string> missing();

    // Makes both sides; ok() and error() tell how that went.
    NetPair();
    ~NetPair();
    NetPair(const NetPair&) = delete;
    NetPair& operator=(const NetPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // The holder's pid: /proc/PID/ns/net is that side's namespace.
    pid_t pid(Side s) const;

    // Caps what the host side sends (tbf on its egress), e.g. "2mbit";
    // called again it changes the cap in place. False (with error()) when tc refuses.
    bool cap(const std::string& rate);
    bool uncap();
    // Drops `percent` of the UDP that reaches the viewer side, at random
    // (nftables); called again it replaces the share. TCP (signalling) passes.
    bool loss(int percent);
    bool no_loss();

    // argv run inside a side's namespace.
    std::vector<std::string> in(Side s, std::vector<std::string> argv) const;
    // A child inside a side (see Child for env_changes and out_path).
    std::unique_ptr<Child> spawn(Side s, std::vector<std::string> argv, std::vector<std::string> env_changes,
                                 const std::string& out_path) const;
    // Runs argv inside a side to its end; its exit status, output in `out`.
    int run(Side s, std::vector<std::string> argv, std::string* out = nullptr) const;

private:
    bool fail(std::string what);

    std::unique_ptr<Child> holder_[2];
    bool ok_ = false;
    bool capped_ = false;
    bool lossy_ = false;
    std::string error_;
};

}  // namespace ql_test
