#include "host_xvfb.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace quorlink_desktop::test {

namespace {

bool wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Xvfb::Xvfb() {
    char tmpl[] = "/tmp/ql-host-test-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    home_ = tmpl;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        ::setenv("HOME", home_.c_str(), 1);
        // Quiet: Xvfb's start-up chatter would bury the test output.
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not report a display number";
        kill_server();
        return;
    }
    display_ = ":" + number;
    if (const char* d = std::getenv("DISPLAY")) had_display_ = true, old_display_ = d;
    if (const char* h = std::getenv("HOME")) had_home_ = true, old_home_ = h;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
}

void Xvfb::kill_server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
}

Xvfb::~Xvfb() {
    kill_server();
    if (had_display_) ::setenv("DISPLAY", old_display_.c_str(), 1); else ::unsetenv("DISPLAY");
    if (had_home_) ::setenv("HOME", old_home_.c_str(), 1); else ::unsetenv("HOME");
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
}

}  // namespace quorlink_desktop::test
