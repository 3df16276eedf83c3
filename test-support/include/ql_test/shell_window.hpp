// What the window tests share: the environment of the program's shell on a
// private display with a HOME of its own, and its top-level windows as
// xwininfo lists them.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ql_test/process.hpp"

namespace ql_test {

// DISPLAY, HOME, config and log for one shell; what the test's own
// environment could steer it with is cleared.
inline std::vector<std::string> shell_env(const std::string& display, const std::filesystem::path& home,
                                          const std::filesystem::path& log) {
    return {"DISPLAY=" + display,
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "RC_LOG_FILE=" + log.string(),
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "-WAYLAND_DISPLAY",
            "-RC_DIAG"};
}

struct TopWindow {
    std::string id;
    int width = 0, height = 0;
    int x = 0, y = 0;  // within its parent
};

// The windows titled "Quorlink" on `display`, mapped or not.
inline std::vector<TopWindow> quorlink_windows(const std::string& display) {
    auto tree = run_capture("timeout 10 xwininfo -display " + display + " -root -tree");
    static const std::regex line(R"re((0x[0-9a-f]+) "Quorlink": \("[^"]*" "[^"]*"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
    std::vector<TopWindow> out;
    for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it)
        out.push_back({(*it)[1], std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[5])});
    return out;
}

// Whether a window manager has announced itself on `display`.
inline bool window_manager_running(const std::string& display) {
    return run_capture("timeout 10 xprop -display " + display + " -root _NET_SUPPORTING_WM_CHECK")
               .find("window id") != std::string::npos;
}

}  // namespace ql_test
