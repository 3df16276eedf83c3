// Thread priority in place of the quality-of-service classes of other systems.
#pragma once

namespace quorlink_desktop::platform {

// Raises the calling thread's priority (nice -10) for latency-bound work such
// as capture and encoding. Returns false when the system does not permit it
// (an unprivileged process without RLIMIT_NICE headroom).
bool set_thread_user_interactive();

}  // namespace quorlink_desktop::platform
