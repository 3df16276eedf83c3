#include "ql_test/xvfb.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
// After gtest: Xlib defines macros that clash with it.
#include <X11/Xlib.h>

#include "ql_test/poll.hpp"

namespace ql_test {

namespace {

std::optional<std::string> get_env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
}

// Whether the display accepts a client, asked from inside the namespace of
// `netns` (0: ours); setns moves only the thread that asks.
bool display_answers(const std::string& display, pid_t netns) {
    auto open_close = [&] {
        Display* d = XOpenDisplay(display.c_str());
        if (d) XCloseDisplay(d);
        return d != nullptr;
    };
    if (netns == 0) return open_close();
    bool ok = false;
    std::thread([&] {
        int fd = ::open(("/proc/" + std::to_string(netns) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (::setns(fd, CLONE_NEWNET) == 0) ok = open_close();
        ::close(fd);
    }).join();
    return ok;
}

}  // namespace

Xvfb::Xvfb(const std::filesystem::path& log_path, Options opts) {
    char tmpl[] = "/tmp/ql-xvfb-XXXXXX";
    if (::mkdtemp(tmpl)) home_ = tmpl;
    const std::filesystem::path log = log_path.empty() ? home_ / "xvfb.log" : log_path;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    // -noreset: by default the server resets whenever its last client
    // leaves and refuses connections meanwhile; tests connect and leave all
    // the time.
    std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", opts.screen, "-noreset",
                                  "-nolisten", "tcp", "-nolisten", "unix"};
    if (opts.netns > 0) argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(opts.netns), "-n", "--"});
    child_.emplace(std::move(argv), std::vector<std::string>{}, log.string(), fds[1]);
    ::close(fds[1]);
    std::string pending, number;
    // Xvfb writes the number and a line feed once it accepts clients.
    bool got = child_->started() && read_line_from(fds[0], pending, number, std::chrono::seconds(15));
    ::close(fds[0]);
    auto log_text = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    if (!got || number.empty()) {
        ADD_FAILURE() << "Xvfb did not report a display number; its log:\n" << log_text();
        kill_server();
        return;
    }
    display_ = ":" + number;
    bool reachable = eventually([&] { return display_answers(display_, opts.netns); }, std::chrono::seconds(10),
                                std::chrono::milliseconds(20));
    if (!reachable) {
        ADD_FAILURE() << "Xvfb " << display_ << " accepts no connection; its log:\n" << log_text();
        kill_server();
        display_.clear();
        return;
    }
    if (opts.export_env) {
        old_display_ = get_env("DISPLAY");
        old_home_ = get_env("HOME");
        ::setenv("DISPLAY", display_.c_str(), 1);
        if (!home_.empty()) ::setenv("HOME", home_.c_str(), 1);
        exported_ = true;
    }
}

void Xvfb::kill_server() {
    if (child_) child_->stop();
    killed_ = true;
}

Xvfb::~Xvfb() {
    kill_server();
    if (exported_) {
        restore_env("DISPLAY", old_display_);
        restore_env("HOME", old_home_);
    }
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
}

}  // namespace ql_test
