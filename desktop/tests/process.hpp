// Child processes for the tests: spawn with a chosen environment and output
// files, wait with a deadline, and stop what we started.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ql_test {

class Child {
public:
    // env: "NAME=value" entries added to (or replacing those of) the test's environment;
    // "NAME=" with unset_marker removes a variable.
    Child(std::vector<std::string> argv, std::vector<std::string> env_changes, const std::string& out_path,
          int pass_fd = -1) {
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
            if (c[0] != '-') env.push_back(c);
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&fa, pass_fd, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // own group: we stop it and its children
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status (or 128+signal), or none when still running at the deadline.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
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

    void stop() {
        if (pid_ <= 0 || status_) return;
        ::kill(-pid_, SIGTERM);
        if (!wait_for(std::chrono::seconds(5))) {
            ::kill(-pid_, SIGKILL);
            wait_for(std::chrono::seconds(5));
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to completion and gives its output (stdout and stderr).
inline std::string run_capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Xvfb on a display number it picks itself (-displayfd), stopped at scope end.
// It listens only on the abstract socket, which belongs to the test's network
// namespace: socket files in /tmp/.X11-unix are shared with every other X
// server on the machine and were seen clobbered by concurrent ones.
class Xvfb {
public:
    explicit Xvfb(const std::filesystem::path& log) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        child_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-noreset",
                                                "-nolisten", "tcp", "-nolisten", "unix"},
                       std::vector<std::string>{}, log.string(), fds[1]);
        ::close(fds[1]);
        std::string number;
        char c;
        // Xvfb writes the number and a line feed once it accepts clients.
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    const std::string& display() const { return display_; }

private:
    std::optional<ql_test::Child> child_;
    std::string display_;
};

inline bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ok) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ok();
}

}  // namespace ql_test
