#include "host_xvfb.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros that clash with it.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
        // Its chatter goes to a file, shown only when the server fails us.
        int log = ::open((home_ + "/xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) ::dup2(log, 2);
        // -noreset: by default the server resets whenever its last client
        // leaves, and refuses connections meanwhile; tests connect and leave
        // all the time.
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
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
    // The number is reported once the server listens; make sure it answers.
    bool reachable = wait_until(
        [&] {
            Display* d = XOpenDisplay(display_.c_str());
            if (d) XCloseDisplay(d);
            return d != nullptr;
        },
        std::chrono::seconds(10));
    if (!reachable) {
        std::ifstream log(home_ + "/xvfb.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "Xvfb " << display_ << " accepts no connection; its log:\n" << text;
        kill_server();
        return;
    }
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
