#include "host/host_log.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace quorlink_desktop::host {

void log_to_stderr(std::string_view line) {
    fmt::print(stderr, "{}\n", line);
    std::fflush(stderr);
}

}  // namespace quorlink_desktop::host
