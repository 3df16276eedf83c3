// The host's copy of the viewer's latest receive report ("n").
#pragma once

#include <atomic>
#include <cstdint>

namespace quorlink_desktop {

// Written by the viewer-request task and read by the encode side's rate
// control, all with relaxed atomics, so one read may mix two reports.
// `reports` is incremented last, after the other fields of a report are stored.
struct ViewerReport {
    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint32_t> fps_x10{0};
    std::atomic<std::uint32_t> lost{0};
    std::atomic<std::uint32_t> jb{0};
    std::atomic<std::uint32_t> link{0};  // 0 unknown, 1 direct, 2 relay
    std::atomic<std::uint32_t> rtt{0};
};

}  // namespace quorlink_desktop
