#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "build_info.hpp"
#include "platform/constants.hpp"

namespace quorlink_desktop {

namespace {

struct Option {
    std::string_view flag;
    std::string_view variable;
    bool takes_value;
    std::string_view help;
};

constexpr Option options[] = {
    {"--diag", "RC_DIAG", false, "per-second diagnostics in the log"},
    {"--force-relay", "RC_FORCE_RELAY", false, "connect through a TURN relay only"},
    {"--synth", "RC_SYNTH_CAPTURE", true, "share a synthetic screen instead of the display"},
    {"--max-q", "RC_MAX_Q", true, "the encoder's highest quantizer, 2 to 63"},
    {"--cpu-used", "RC_CPU_USED", true, "the encoder's speed setting"},
    {"--idle-refine", "RC_IDLE_REFINE", true, "refine a still screen (0, off or false: no)"},
    {"--screen-content", "RC_SCREEN_CONTENT", true, "the encoder's screen-content mode, 0 to 2"},
    {"--playout-delay", "RC_PLAYOUT_DELAY", true, "the playout delay's bounds in ms, or off"},
    {"--autohost", "RC_AUTOHOST", true, "host under share code CODE, unattended"},
    {"--autoview", "RC_AUTOVIEW", true, "view share code CODE, unattended"},
    {"--log-file", "RC_LOG_FILE", true, "write the log to PATH"},
};

std::string_view value_name(std::string_view flag) {
    if (flag == "--autohost" || flag == "--autoview") return "CODE";
    if (flag == "--log-file") return "PATH";
    if (flag == "--playout-delay") return "MIN,MAX";
    return "VALUE";
}

}  // namespace

rc_net::Result<CommandLine> parse_options(std::span<const std::string> args) {
    CommandLine out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            out.action = CommandLine::Action::help;
            return out;
        }
        if (arg == "--version") {
            out.action = CommandLine::Action::version;
            return out;
        }
        const Option* found = nullptr;
        for (const auto& o : options)
            if (arg == o.flag) found = &o;
        if (!found) {
            if (arg.starts_with('-')) return rc_net::fail("unknown option '{}'", arg);
            return rc_net::fail("unexpected argument '{}'", arg);
        }
        if (!found->takes_value) {
            out.assignments.emplace_back(found->variable, "1");
        } else if (i + 1 < args.size()) {
            // The value is the next argument whatever it looks like, also "--diag".
            out.assignments.emplace_back(found->variable, args[i + 1]);
            ++i;
        } else {
            return rc_net::fail("option '{}' needs a value", arg);
        }
    }
    return out;
}

std::string usage_text() {
    std::string text = fmt::format("Usage: quorlink [OPTION]...\n{}, a remote-control program: share this screen "
                                   "or control another one.\n\nOptions:\n",
                                   build::product);
    for (const auto& o : options) {
        std::string left(o.flag);
        if (o.takes_value) left += fmt::format(" {}", value_name(o.flag));
        text += fmt::format("  {:<26}{} ({})\n", left, o.help, o.variable);
    }
    text += fmt::format("  {:<26}{}\n", "-h, --help", "show this help and exit");
    text += fmt::format("  {:<26}{}\n", "--version", "show the version and exit");
    text += "\nEach option sets the environment variable in brackets; the variables can be set directly too.\n";
    return text;
}

std::string version_text() {
    return fmt::format("{} {} ({}, build {})\n", build::product, build::version, platform::name, build::build_id);
}

std::optional<int> apply_options(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto line = parse_options(args);
    if (!line) {
        std::fprintf(stderr, "quorlink: %s\n%s", line.error().message.c_str(), usage_text().c_str());
        return 2;
    }
    if (line->action != CommandLine::Action::run) {
        auto text = line->action == CommandLine::Action::help ? usage_text() : version_text();
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    for (const auto& [var, value] : line->assignments) ::setenv(var.c_str(), value.c_str(), 1);
    return std::nullopt;
}

}  // namespace quorlink_desktop
