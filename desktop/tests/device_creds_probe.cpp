// Runs device-token operations in a process of its own (a Secret Service
// connection belongs to the process) and prints their outcomes, one line
// each, in order:
//   store TOKEN   -> "stored true|false"
//   load          -> "token TOKEN" or "none", and the seconds it took
//   clear         -> "cleared"
#include <chrono>
#include <cstdio>
#include <string>

#include "account/device_creds.hpp"

int main(int argc, char** argv) {
    using namespace quorlink_desktop;
    if (argc < 2) {
        std::fprintf(stderr, "usage: probe (store TOKEN | load | clear)...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string op = argv[i];
        auto started = std::chrono::steady_clock::now();
        if (op == "store" && i + 1 < argc) {
            std::printf("stored %s\n", device_creds::store(argv[++i]) ? "true" : "false");
        } else if (op == "load") {
            auto t = device_creds::load();
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (t) std::printf("token [%s] in %.1f s\n", t->c_str(), s);
            else std::printf("none in %.1f s\n", s);
        } else if (op == "clear") {
            device_creds::clear();
            std::printf("cleared\n");
        } else {
            std::fprintf(stderr, "usage: probe (store TOKEN | load | clear)...\n");
            return 2;
        }
        std::fflush(stdout);
    }
    // A keychain reader that is still blocked does not hold the process.
    std::_Exit(0);
}
