// The host's video packets leave at a paced rate: a leaky bucket that lets
// each packet go once the bytes before it have drained. A frame of several
// frames' budget then reaches a narrow link over tens of milliseconds
// instead of in one burst that fills its queue. Pure; used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace rc_net {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    // A frame is paced at the rate for at most this long from when it was
    // handed over; the rest of it then leaves at `catch_up` times the rate,
    // and what is left `holds_until_at_once` holds after the hand-over goes
    // at once, so that a rate set too low, or an encoder that outruns it,
    // never turns into seconds of delay. Long enough for a keyframe of
    // several frames' budget to leave at the pace: with 100 ms such
    // keyframes went out in bursts that the link queued. Sent at once after
    // one hold, the rest of the frames queued behind a keyframe at 1 Mb/s
    // overflowed a 200 ms queue.
    static constexpr std::chrono::milliseconds max_hold{250};
    static constexpr double catch_up = 1.25;
    static constexpr int holds_until_at_once = 2;
    // After a quiet spell this much of the rate's bytes may go at once.
    static constexpr std::chrono::milliseconds burst{5};

    // 0 turns pacing off.
    void set_rate_kbps(std::uint32_t kbps) { kbps_ = kbps; }

    // How long a packet of `bytes` that is ready at `now` waits; it counts
    // against the bucket from the end of that wait. The first packet of a
    // frame says when the frame was handed over (`now` when unknown): the
    // time it queued before the pacer counts against its hold.
    std::chrono::microseconds admit(std::size_t bytes, bool first_of_frame, Clock::time_point now,
                                    std::optional<Clock::time_point> handed_over = {});

private:
    std::uint32_t kbps_ = 0;
    std::optional<Clock::time_point> drained_at_;  // when the bytes admitted so far have left
    Clock::time_point frame_start_{};
    bool released_ = false;  // this frame is past its hold
};

}  // namespace rc_net
