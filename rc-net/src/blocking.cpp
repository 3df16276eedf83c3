#include "rc_net/blocking.hpp"

namespace rc_net {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(8);
    return pool;
}

namespace detail {

// Never destroyed: work may end during the process's exit.
RunningCount& blocking_in_flight() {
    static auto* c = new RunningCount;
    return *c;
}

}  // namespace detail

bool wait_blocking_idle(std::chrono::milliseconds limit) { return detail::blocking_in_flight().wait_idle(limit); }

}  // namespace rc_net
