// A private Xvfb for one test: a free display number chosen by the server
// (-displayfd), its own HOME, DISPLAY pointed at it while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace quorlink_desktop::test {

class Xvfb {
public:
    Xvfb();  // starts it; fails the test (ADD_FAILURE) when it cannot
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& display() const { return display_; }
    // Ends the server now (the test then sees a lost display).
    void kill_server();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string home_;
    std::string old_display_, old_home_;
    bool had_display_ = false, had_home_ = false;
};

// Polls `done` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace quorlink_desktop::test
