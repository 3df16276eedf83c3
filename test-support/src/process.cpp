#include "ql_test/process.hpp"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ql_test {

Child::Child(std::vector<std::string> argv, std::vector<std::string> env_changes, const std::string& out_path,
             int pass_fd) {
    spawn(std::move(argv), env_changes, &out_path, pass_fd, false);
}

Child Child::piped(std::vector<std::string> argv, std::vector<std::string> env_changes) {
    Child c;
    c.spawn(std::move(argv), env_changes, nullptr, -1, true);
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(o.status_),
      to_(std::exchange(o.to_, -1)),
      from_(std::exchange(o.from_, -1)),
      pending_(std::move(o.pending_)) {}

void Child::spawn(std::vector<std::string> argv, const std::vector<std::string>& env_changes,
                  const std::string* out_path, int pass_fd, bool piped) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& c : env_changes)
            if (c.substr(0, c.find('=')) == name || c == "-" + name) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& c : env_changes)
        if (!c.empty() && c[0] != '-') env.push_back(c);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (piped && (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (piped) {
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&fa, pass_fd, 3);
    // Nothing else of ours: an inherited listening socket would keep its port taken.
    posix_spawn_file_actions_addclosefrom_np(&fa, pass_fd >= 0 ? 4 : 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // own group: we stop it and its children
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (piped) {
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        to_ = in_pipe[1];
        from_ = out_pipe[0];
    }
}

Child::~Child() {
    if (to_ >= 0) ::close(to_);  // a child reading its input sees the end
    stop();
    if (from_ >= 0) ::close(from_);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

void Child::stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_for(std::chrono::seconds(5))) {
        ::kill(-pid_, SIGKILL);
        wait_for(std::chrono::seconds(5));
    }
}

void Child::kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    wait_for(std::chrono::seconds(5));
}

bool Child::write(std::string_view text) {
    while (to_ >= 0 && !text.empty()) {
        ssize_t n = ::write(to_, text.data(), text.size());
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return to_ >= 0;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    std::string line;
    if (from_ < 0 || !read_line_from(from_, pending_, line, limit)) return std::nullopt;
    return line;
}

bool read_line_from(int fd, std::string& pending, std::string& line, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

std::string run_capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    for (std::size_t start = 0; start <= p.size();) {
        auto end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        auto dir = p.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace ql_test
