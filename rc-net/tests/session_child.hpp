// A peer in another process: the test binary re-executed with
// "--peer-child host|viewer". SDP travels over the child's stdin/stdout,
// each text ended by a line "END".
#pragma once

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "ql_test/process.hpp"
#include "ql_test/session_fixture.hpp"

namespace rc_net::test {

inline std::string read_sdp(FILE* in) {
    std::string sdp;
    char line[4096];
    while (std::fgets(line, sizeof line, in)) {
        if (std::strcmp(line, "END\n") == 0) return sdp;
        sdp += line;
    }
    return sdp;
}

inline void write_sdp(FILE* out, const std::string& sdp) {
    std::fputs(sdp.c_str(), out);
    if (!sdp.empty() && sdp.back() != '\n') std::fputc('\n', out);
    std::fputs("END\n", out);
    std::fflush(out);
}

// Child side: runs until killed.
inline int run_peer_child(const std::string& role) {
    Runtime rt;
    std::shared_ptr<Session> keep;
    if (role == "viewer") {
        auto offer = read_sdp(stdin);
        auto a = rt.run(Session::answer(offer, {}));
        if (!a) return 2;
        keep = a->session;
        write_sdp(stdout, a->sdp);
    } else {
        auto o = rt.run(Session::offer({}));
        if (!o) return 2;
        keep = o->session;
        write_sdp(stdout, o->sdp);
        auto answer = read_sdp(stdin);
        if (!rt.run(o->session->set_answer(answer))) return 3;
    }
    for (;;) pause();
}

// SDP texts over a piped child, each ended by a line "END"; a child that
// stops answering fails the read after `limit`.
inline void send_sdp(ql_test::Child& c, const std::string& sdp) {
    std::string text = sdp;
    if (!text.empty() && text.back() != '\n') text += '\n';
    c.write(text + "END\n");
}

inline std::string receive_sdp(ql_test::Child& c, std::chrono::milliseconds limit = 30s) {
    std::string sdp;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto line = c.read_line(std::max(left, 0ms));
        if (!line) throw std::runtime_error("the peer sent no complete SDP in time");
        if (*line == "END") return sdp;
        sdp += *line + "\n";
    }
}

class ChildPeer {
public:
    explicit ChildPeer(const std::string& role)
        : child_(ql_test::Child::piped({"/proc/self/exe", "--peer-child", role})) {
        if (!child_.started()) throw std::runtime_error("cannot start the peer process");
    }
    void send(const std::string& sdp) { send_sdp(child_, sdp); }
    std::string receive() { return receive_sdp(child_); }
    void kill() { child_.kill(); }

private:
    ql_test::Child child_;
};

}  // namespace rc_net::test
