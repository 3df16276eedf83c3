#include "rc_net/log.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace rc_net {

void log_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 10);
    line.append("[rc-net] ").append(text).push_back('\n');
    // One write per line keeps lines whole; a short write is not retried on
    // purpose (a retry would interleave with other threads' lines).
    while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

}  // namespace rc_net
