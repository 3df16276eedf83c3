#include "platform/open_url.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorlink_desktop::platform {

namespace {

std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    return "";
}

}  // namespace

rc_net::Result<void> open_url(const std::string& opener, const std::string& url) {
    std::string program = find_program(opener);
    if (program.empty()) return rc_net::fail("cannot find the URL opener {}", opener);
    // sh starts the opener in the background and ends at once, so the opener
    // is nobody's child to wait for; "$0" and "$1" pass both as they are.
    std::vector<std::string> args{"sh", "-c", "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &", program, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The browser may live long: it gets none of our sockets and files.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return rc_net::fail("cannot start the URL opener: {}", std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return rc_net::fail("cannot start the URL opener {}", opener);
    return {};
}

}  // namespace quorlink_desktop::platform
