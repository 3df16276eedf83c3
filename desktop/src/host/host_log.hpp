// Where the host's capture and injection code sends its log lines. The
// application plugs its file log in; the default prints one line to stderr.
#pragma once

#include <functional>
#include <string_view>

namespace quorlink_desktop::host {

using LogFn = std::function<void(std::string_view)>;

// One line on standard error.
void log_to_stderr(std::string_view line);

inline LogFn default_log() { return log_to_stderr; }

}  // namespace quorlink_desktop::host
