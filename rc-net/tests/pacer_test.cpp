#include "rc_net/pacer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using rc_net::Pacer;
using us = std::chrono::microseconds;

TEST(Pacer, packets_wait_for_the_bytes_before_them_and_a_frame_past_its_hold_catches_up) {
    constexpr bool first = true, more = false;
    const struct Step {
        std::uint32_t kbps;
        us at;  // since the start
        std::size_t bytes;
        bool first_of_frame;
        us wait;
        us handed_over = -1us;  // since the start; -1: when it reached the pacer
    } steps[] = {
        {0, 0us, 1200, first, 0us},            // off
        {1000, 0us, 1000, first, 0us},         // 1000 kbps: 1000 bytes take 8 ms
        {1000, 0us, 1000, more, 8000us},
        {1000, 2000us, 1000, more, 14000us},   // still queued behind both
        {1000, 100ms, 1000, first, 0us},       // after a quiet spell: 5 ms of bytes at once
        {1000, 100ms, 1000, more, 3000us},
        {2000, 100ms, 1000, more, 11000us},    // a new rate counts from the next packet
        {100, 200ms, 1250, first, 0us},        // 100 kbps: 1250 bytes take 100 ms
        {100, 200ms, 1250, more, 95ms},
        {100, 295ms, 1250, more, 100ms},
        {100, 395ms, 1250, more, 0us},         // waiting on would hold the frame past 250 ms:
        {100, 396ms, 1250, more, 79ms},        // the rest leaves at 1.25 times the rate
        {100, 400ms, 1250, first, 155ms},      // the next frame waits for what is still on the wire
        {0, 400ms, 1250, more, 0us},           // off again: nothing owed
        {1000, 400ms, 1000, first, 0us},
        // Handed over 160 ms before it reached the pacer: held 90 ms more at most.
        {1000, 500ms, 1000, first, 0us, 340ms},
        {1000, 500ms, 1000, more, 3000us},
        {1000, 500ms, 10000, more, 11000us},
        {1000, 500ms, 1000, more, 0us},
        {1000, 500ms, 1000, more, 6400us},
        {1000, 845ms, 10000, more, 0us},  // past twice the hold:
        {1000, 845ms, 1000, more, 0us},   // the rest goes at once
    };
    Pacer p;
    const auto t0 = Pacer::Clock::time_point{} + 1s;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        p.set_rate_kbps(s.kbps);
        std::optional<Pacer::Clock::time_point> handed_over;
        if (s.handed_over >= 0us) handed_over = t0 + s.handed_over;
        EXPECT_EQ(p.admit(s.bytes, s.first_of_frame, t0 + s.at, handed_over).count(), s.wait.count()) << "step " << i;
    }
}

}  // namespace
