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

#include "session_fixture.hpp"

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

class ChildPeer {
public:
    explicit ChildPeer(const std::string& role) {
        int to_child[2], from_child[2];
        if (pipe(to_child) || pipe(from_child)) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execl("/proc/self/exe", "peer-child", "--peer-child", role.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        to_ = fdopen(to_child[1], "w");
        from_ = fdopen(from_child[0], "r");
    }
    ~ChildPeer() {
        kill();
        if (to_) fclose(to_);
        if (from_) fclose(from_);
    }
    void send(const std::string& sdp) { write_sdp(to_, sdp); }
    std::string receive() { return read_sdp(from_); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

}  // namespace rc_net::test
