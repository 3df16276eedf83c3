// The one Xvfb launcher of the tests: a private display on a number the
// server picks itself (-displayfd), listening only on the abstract socket,
// which belongs to the test's network namespace (socket files in
// /tmp/.X11-unix are shared with every X server on the machine and were
// seen clobbered by concurrent ones). Stopped at scope end.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "ql_test/process.hpp"

namespace ql_test {

struct XvfbOptions {
    std::string screen = "1920x1080x24";
    // Point DISPLAY and HOME (a fresh folder) at it while it runs, for code
    // under test that reads them.
    bool export_env = false;
    // Inside the network namespace of this process (its abstract socket is
    // reachable only from there), e.g. one side of a NetPair; 0: our own.
    pid_t netns = 0;
};

class Xvfb {
public:
    using Options = XvfbOptions;

    // Starts it; fails the test (ADD_FAILURE) when it cannot. Its chatter
    // goes to `log` (by default a file in a folder of its own), shown when
    // the server fails.
    Xvfb(const std::filesystem::path& log, Options opts);
    explicit Xvfb(const std::filesystem::path& log) : Xvfb(log, Options{}) {}
    explicit Xvfb(Options opts = {}) : Xvfb({}, opts) {}
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return child_ && child_->started() && !display_.empty() && !killed_; }
    const std::string& display() const { return display_; }
    // Ends the server now (the test then sees a lost display).
    void kill_server();

private:
    std::optional<Child> child_;
    std::string display_;
    std::filesystem::path home_;  // its log by default, and HOME when exported
    std::optional<std::string> old_display_, old_home_;
    bool exported_ = false;
    bool killed_ = false;
};

}  // namespace ql_test
