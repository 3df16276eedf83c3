// Diagnostic lines of the networking component. They go to standard error
// only, each prefixed "[rc-net] " and written with a single write(2) so that
// lines from different threads never interleave. Safe from any thread,
// including GStreamer streaming threads (it never blocks on a lock).
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace rc_net {

// Writes "[rc-net] " + text + "\n" to standard error.
void log_line(std::string_view text);

template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
    log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace rc_net
