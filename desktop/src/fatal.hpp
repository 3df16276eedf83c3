// The fatal-error hook: an uncaught exception or a fatal signal writes one
// "PANIC: " line to the log, then the previously installed handler runs.
#pragma once

#include <string_view>

namespace quorlink_desktop {

void install_fatal_hook();

// A fatal error during start-up: the PANIC line, the message on stderr, status 101.
[[noreturn]] void fatal_startup(std::string_view message);

inline constexpr int fatal_exit_status = 101;

}  // namespace quorlink_desktop
