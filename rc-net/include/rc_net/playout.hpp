// The playout-delay RTP header extension that the host stamps on every video
// packet, bounding the receiver's jitter-buffer delay.
//
// configured() reads RC_PLAYOUT_DELAY anew on each call: "off" (any case,
// blanks around it) turns the feature off; "min,max" in whole milliseconds
// sets the bounds; anything else, or unset, gives 0 and 300 ms.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rc_net/rtp.hpp"

namespace rc_net::playout {

inline constexpr std::string_view uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct Bounds {
    std::uint32_t min_ms = 0;
    std::uint32_t max_ms = 300;
    bool operator==(const Bounds&) const = default;
};

inline constexpr Bounds default_bounds{0, 300};

// None: the feature is off.
std::optional<Bounds> configured();
// The same rules on a given value (nullptr = unset).
std::optional<Bounds> parse_setting(const char* value);

// 3-byte payload: 12-bit minimum then 12-bit maximum, in 10 ms units rounded
// up, each capped at 4,095; a minimum above the maximum raises the maximum.
std::array<std::uint8_t, 3> encode_payload(Bounds b);

// What the outgoing packets are stamped with once the stream is bound: the
// negotiated id and the payload (the peer's probe writes them in place).
// bind_local_stream and the probe's reads may run on different threads.
class PlayoutDelayInterceptor {
public:
    explicit PlayoutDelayInterceptor(Bounds b) : payload_(encode_payload(b)) {}

    // Takes the negotiated id of the extension (0 when not negotiated) and
    // logs which of the two it is.
    void bind_local_stream(std::span<const HeaderExt> exts);
    void set_ext_id(std::uint8_t id) { ext_id_.store(id, std::memory_order_relaxed); }
    std::uint8_t ext_id() const { return static_cast<std::uint8_t>(ext_id_.load(std::memory_order_relaxed)); }

    const std::array<std::uint8_t, 3>& payload() const { return payload_; }

private:
    std::array<std::uint8_t, 3> payload_;
    std::atomic<std::uintptr_t> ext_id_{0};
};

}  // namespace rc_net::playout
