// Idle refinement as pure logic: a still picture re-encoded along the
// quantizer ladder on a 30 fps tick, its limits, the restore of the
// encoder's settings and the adoption of a proven rate.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host/capture/refine.hpp"
#include "host/rate/gcc.hpp"

using namespace quorlink_desktop::host;
namespace gcc = quorlink_desktop::gcc;

namespace {

struct Step {
    std::uint64_t ms;
    std::int32_t q;
    std::uint32_t kbps;
    bool operator==(const Step&) const = default;
};

// Records what a window did to the encoder; refine frames have the sizes
// queued in `sizes` (then `size`).
struct FakeEncoder : RefineEncoder {
    std::uint64_t now = 0;
    std::int32_t max_q = 63;
    std::uint32_t rate = 2000;
    std::deque<std::uint64_t> sizes;
    std::uint64_t size = 20000;
    std::optional<std::int32_t> qp = 40;
    std::vector<Step> steps;
    std::int64_t pts = 0;

    bool has_encoder() const override { return true; }
    bool can_encode() const override { return true; }
    rc_net::Result<void> set_max_q(std::int32_t q) override {
        max_q = q;
        return {};
    }
    std::uint32_t bitrate() const override { return rate; }
    rc_net::Result<void> set_bitrate(std::uint32_t kbps) override {
        rate = kbps;
        return {};
    }
    rc_net::Result<std::uint64_t> encode_last() override {
        steps.push_back({now, max_q, rate});
        ++pts;
        std::uint64_t n = size;
        if (!sizes.empty()) {
            n = sizes.front();
            sizes.pop_front();
        }
        return n;
    }
    std::optional<std::int32_t> last_qp() const override { return qp; }
    void forget_qp() override { qp.reset(); }
};

struct Fixture {
    FakeEncoder enc;
    gcc::DelayController delay;
    std::vector<std::string> lines;
    Refiner refiner{true, 63, [this](std::string_view l) { lines.emplace_back(l); }};
    RefineRate rate;
    std::uint64_t ms = 1000;
    std::optional<Adoption> adopted;

    Fixture() {
        rate.delay_based = true;
        rate.allowed = true;
        rate.controller_kbps = 2000;
        rate.cap_kbps = 12000;
        rate.current_kbps = 2000;
        rate.adopt = [this](double kbps, double probe) { return delay.adopt(kbps, probe, rate.cap_kbps); };
    }
    // Idle ticks at 30 fps for `span` ms.
    void idle_for(std::uint64_t span) {
        for (std::uint64_t end = ms + span; ms < end; ms += 33) {
            enc.now = ms;
            if (auto a = refiner.idle_tick(ms, enc, rate)) adopted = a;
        }
    }
    void new_frame() {
        if (auto a = refiner.new_content(ms, enc, rate)) adopted = a;
    }
};

}  // namespace

TEST(Refine, a_still_picture_steps_down_the_ladder_at_the_raised_rate_until_its_step_limit) {
    Fixture f;
    f.idle_for(10000);
    ASSERT_GE(f.enc.steps.size(), 7u);
    // The first step on the first tick 350 ms into the still period, at the
    // controller's rate; then one every 250 ms (the first tick at or after).
    EXPECT_EQ(f.enc.steps[0], (Step{1000 + 363, 58, 2000}));
    const std::int32_t ceilings[] = {52, 44, 36, 30, 26, 26};
    for (std::size_t i = 1; i <= 6; ++i) {
        EXPECT_EQ(f.enc.steps[i].q, ceilings[i - 1]) << i;
        EXPECT_EQ(f.enc.steps[i].kbps, 8000u) << "min(cap, 4 × 2000)";
        EXPECT_GE(f.enc.steps[i].ms - f.enc.steps[i - 1].ms, 250u);
        EXPECT_LT(f.enc.steps[i].ms - f.enc.steps[i - 1].ms, 250u + 33);
    }
    // 24 steps, then the window closes and the encoder gets its settings back.
    EXPECT_EQ(f.enc.steps.size(), 24u);
    EXPECT_FALSE(f.refiner.active());
    EXPECT_EQ(f.enc.max_q, 63);
    EXPECT_EQ(f.enc.rate, 2000u);
    EXPECT_EQ(f.enc.pts, 24) << "each refine frame advances the time stamp";
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].rfind("[refine] window done: 24 frames 480000B in ", 0), 0u) << f.lines[0];
}

TEST(Refine, limits_end_the_window) {
    struct Case {
        const char* name;
        std::deque<std::uint64_t> sizes;
        std::optional<std::int32_t> qp;
        std::size_t steps;  // refine frames encoded before it closes
        bool overspent;
    };
    const Case cases[] = {
        // A frame under 2000 bytes closes on the second idle tick after it.
        {"small frame", {20000, 1500}, 40, 2, false},
        // The last quantizer below 27: fine enough.
        {"fine quantizer", {}, 26, 1, false},
        // Over the budget (max(50 × 2000, 16000) bytes) at rung 0: at once.
        {"over budget at rung 0", {200000}, 40, 1, true},
        // Over the budget at a higher rung: no further step, ever.
        {"over budget later", {20000, 200000}, 40, 2, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.enc.sizes = c.sizes;
        f.enc.qp = c.qp;
        f.idle_for(4000);
        EXPECT_EQ(f.enc.steps.size(), c.steps) << c.name;
        if (c.overspent && c.steps > 1) {
            // Still open: it gives rungs back on every tick until new content.
            EXPECT_TRUE(f.refiner.active()) << c.name;
            f.new_frame();
        }
        EXPECT_FALSE(f.refiner.active()) << c.name;
        EXPECT_EQ(f.enc.max_q, 63) << c.name;
        ASSERT_EQ(f.lines.size(), 1u) << c.name;
        EXPECT_EQ(f.lines[0].ends_with(" OVERSPENT)"), c.overspent) << c.name << ": " << f.lines[0];
    }
}

TEST(Refine, nothing_is_refined_without_the_delay_based_controllers_leave) {
    for (bool delay_based : {false, true}) {
        Fixture f;
        f.rate.delay_based = delay_based;
        f.rate.allowed = !delay_based;  // delay-based but not allowed, or loss-based
        f.idle_for(3000);
        EXPECT_TRUE(f.enc.steps.empty());
        EXPECT_TRUE(f.lines.empty());
    }
}

TEST(Refine, new_content_ends_the_window_and_a_proven_rate_is_adopted) {
    Fixture f;
    f.rate.incoming_kbps = 3000;  // what the refine frames got through at
    f.idle_for(1000);             // a few steps over more than 500 ms
    ASSERT_GE(f.enc.steps.size(), 3u);
    EXPECT_TRUE(f.refiner.active());
    EXPECT_GT(f.refiner.open_steps(), 0u);

    f.new_frame();
    EXPECT_FALSE(f.refiner.active());
    EXPECT_EQ(f.refiner.open_steps(), 0u);
    EXPECT_EQ(f.enc.max_q, 63);
    EXPECT_EQ(f.enc.rate, 2000u) << "restored to min(cap, controller rate)";
    ASSERT_TRUE(f.adopted);
    EXPECT_EQ(f.adopted->kbps, 2550) << "0.85 × probe";
    EXPECT_EQ(f.adopted->divisor, 1u);
    EXPECT_EQ(f.delay.current_rate(), 2550);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_NE(f.lines[0].find(" (q=Some(40) probe=3000kbps adopted=Some(2550))"), std::string::npos) << f.lines[0];

    // The next still period starts afresh.
    f.idle_for(500);
    EXPECT_EQ(f.enc.steps.back().q, 58);
}

TEST(Refine, adoption_needs_two_frames_half_a_second_and_a_higher_rate) {
    struct Case {
        const char* name;
        std::uint64_t still_ms;
        double probe;
        std::uint32_t cap;
        std::optional<std::int32_t> adopted;
    };
    const Case cases[] = {
        {"one frame", 400, 3000, 12000, std::nullopt},
        {"under 500 ms", 700, 3000, 12000, std::nullopt},
        {"probe below 400", 1500, 390, 12000, std::nullopt},
        {"not above the current rate", 1500, 2300, 12000, std::nullopt},
        {"a cap below 600", 1500, 3000, 500, 600},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.rate.incoming_kbps = c.probe;
        f.rate.cap_kbps = c.cap;
        if (c.cap < 600) f.rate.current_kbps = 0;
        f.idle_for(c.still_ms);
        f.new_frame();
        EXPECT_EQ(f.adopted ? std::optional(f.adopted->kbps) : std::nullopt, c.adopted) << c.name;
        if (f.adopted) EXPECT_EQ(f.adopted->divisor, 2u) << "below 1500 kbps";
    }
}
