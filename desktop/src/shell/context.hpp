// The shell's build-time context: identity, the one window, the page's
// files and the update settings. Made once at start-up, before the shell.
#pragma once

#include <string>

#include "shell/embedded.hpp"
#include "shell/update.hpp"

namespace quorlink_desktop::shell {

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 980, height = 680;
    int min_width = 640, min_height = 480;
};

struct Context {
    std::string product, version, identifier;
    WindowConfig window;
    FileSource files;
    update::Settings update;
};

// The program's context over a source of page files (the embedded table).
Context make_context(FileSource files);

}  // namespace quorlink_desktop::shell
