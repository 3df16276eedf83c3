// Receive counters of a session and the picture-loss request gate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace rc_net {

// A snapshot of a session's counters, in this order.
struct RxStats {
    std::uint64_t pkts = 0;          // RTP packets received (viewer)
    std::uint64_t lost = 0;          // missing from the sequence, net of late arrivals (viewer)
    std::uint64_t gaps = 0;          // sequence gaps opened (viewer)
    std::uint64_t asm_dropped = 0;   // packets the frame assembler discarded, padding not counted (viewer)
    std::uint64_t pli_sent = 0;      // picture-loss indications sent (viewer)
    std::uint64_t pli_received = 0;  // picture-loss indications received (host)
    std::uint64_t dc_received = 0;   // data-channel messages received, parsed or not
    std::uint64_t frames_dropped = 0;  // whole frames the application's backlog had no room for (viewer)
    std::uint64_t frames = 0;          // whole video frames handed to the application (viewer)
    bool operator==(const RxStats&) const = default;
};

// The live counters, shared by the session and its receive paths. Updated
// with relaxed atomic additions; read without a lock.
struct RxCounters {
    std::atomic<std::uint64_t> pkts{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> gaps{0};
    std::atomic<std::uint64_t> asm_dropped{0};
    std::atomic<std::uint64_t> pli_sent{0};
    std::atomic<std::uint64_t> pli_received{0};
    std::atomic<std::uint64_t> dc_received{0};
    // Values the incoming channel had no room for, even past its overflow:
    // video frames, the only values it may drop.
    std::atomic<std::uint64_t> incoming_dropped{0};
    std::atomic<std::uint64_t> frames{0};

    RxStats snapshot() const;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Admits at most one picture-loss request per 500 ms, the first at once.
// One gate serves every request path of a session. Thread safe.
class PliGate {
public:
    static constexpr std::chrono::milliseconds interval{500};

    explicit PliGate(SteadyClock clock = {});

    // True when a request may go out now; a true answer records the moment.
    bool allow();

private:
    SteadyClock clock_;
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> last_grant_;
};

}  // namespace rc_net
