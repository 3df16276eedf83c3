#include "platform/thread_qos.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorlink_desktop::platform {

namespace {
constexpr int user_interactive_nice = -10;
}

bool set_thread_user_interactive() {
    // On Linux the nice value of PRIO_PROCESS with a thread id applies to
    // that thread only.
    auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, user_interactive_nice) == 0;
}

}  // namespace quorlink_desktop::platform
