#include "options.hpp"

#include <cstdlib>
#include <string_view>

namespace quorlink_desktop {

namespace {

struct Option {
    std::string_view flag;
    std::string_view variable;
    bool takes_value;
};

constexpr Option options[] = {
    {"--diag", "RC_DIAG", false},
    {"--force-relay", "RC_FORCE_RELAY", false},
    {"--synth", "RC_SYNTH_CAPTURE", true},
    {"--max-q", "RC_MAX_Q", true},
    {"--cpu-used", "RC_CPU_USED", true},
    {"--idle-refine", "RC_IDLE_REFINE", true},
    {"--screen-content", "RC_SCREEN_CONTENT", true},
    {"--playout-delay", "RC_PLAYOUT_DELAY", true},
    {"--autohost", "RC_AUTOHOST", true},
    {"--autoview", "RC_AUTOVIEW", true},
    {"--log-file", "RC_LOG_FILE", true},
};

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_options(std::span<const std::string> args) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < args.size(); ++i) {
        for (const auto& o : options) {
            if (args[i] != o.flag) continue;
            if (!o.takes_value) {
                out.emplace_back(o.variable, "1");
            } else if (i + 1 < args.size()) {
                // The value is the next argument whatever it looks like, also "--diag".
                out.emplace_back(o.variable, args[i + 1]);
                ++i;
            }
            break;
        }
    }
    return out;
}

void apply_options(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    for (const auto& [var, value] : parse_options(args)) ::setenv(var.c_str(), value.c_str(), 1);
}

}  // namespace quorlink_desktop
