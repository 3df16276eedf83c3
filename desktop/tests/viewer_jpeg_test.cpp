// The viewer's JPEG hand-over without a session: the shrink, the quality
// ladder, the shared error counter, the report and log figures, take_frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "command_call.hpp"
#include "app.hpp"
#include "commands.hpp"
#include "viewer/decode_thread.hpp"
#include "viewer/jpegctl.hpp"
#include "viewer/link_task.hpp"

using namespace quorlink_desktop;
using ql_test::Recorded;

namespace {

std::uint32_t half_up(std::uint32_t v) { return (v + 1) / 2; }

std::uint8_t pattern(std::uint32_t plane, std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint8_t>(plane * 71 + x * 7 + y * 13 + (x >> 8) * 3 + (y >> 8) * 5);
}

// A packed I420 picture whose every byte tells where it came from.
std::vector<std::uint8_t> patterned_i420(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t cw = half_up(w), ch = half_up(h);
    std::vector<std::uint8_t> v(std::size_t{w} * h + 2 * std::size_t{cw} * ch);
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) v[i++] = pattern(0, x, y);
    for (std::uint32_t p = 1; p <= 2; ++p)
        for (std::uint32_t y = 0; y < ch; ++y)
            for (std::uint32_t x = 0; x < cw; ++x) v[i++] = pattern(p, x, y);
    return v;
}

}  // namespace

TEST(Downscale, sizes_and_nearest_neighbour_sampling_of_every_plane) {
    struct Case {
        std::uint32_t w, h, new_w, want_h;
    };
    const Case cases[] = {
        {4000, 1, 1920, 1},        // the height never falls to 0
        {3841, 2161, 1920, 1080},  // odd sizes: chroma 1921 x 1081 sampled to 960 x 540
        {2560, 1600, 1920, 1200},  // the last rung's shrink of a wide desktop
        {7, 5, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.new_w);
        auto src = patterned_i420(c.w, c.h);
        auto out = jpegctl::downscale_i420(src, c.w, c.h, c.new_w);
        ASSERT_EQ(out.width, c.new_w);
        ASSERT_EQ(out.height, c.want_h);
        const std::uint32_t cw = half_up(c.w), ch = half_up(c.h), ncw = half_up(c.new_w), nch = half_up(c.want_h);
        ASSERT_EQ(out.i420.size(), std::size_t{c.new_w} * c.want_h + 2 * std::size_t{ncw} * nch);
        std::size_t mismatches = 0;
        for (std::uint32_t y = 0; y < c.want_h; ++y)
            for (std::uint32_t x = 0; x < c.new_w; ++x)
                mismatches += out.i420[std::size_t{y} * c.new_w + x] !=
                              pattern(0, std::uint32_t(std::uint64_t{x} * c.w / c.new_w),
                                      std::uint32_t(std::uint64_t{y} * c.h / c.want_h));
        const std::size_t luma = std::size_t{c.new_w} * c.want_h;
        for (std::uint32_t p = 1; p <= 2; ++p)
            for (std::uint32_t y = 0; y < nch; ++y)
                for (std::uint32_t x = 0; x < ncw; ++x)
                    mismatches += out.i420[luma + (p - 1) * std::size_t{ncw} * nch + std::size_t{y} * ncw + x] !=
                                  pattern(p, std::uint32_t(std::uint64_t{x} * cw / ncw),
                                          std::uint32_t(std::uint64_t{y} * ch / nch));
        EXPECT_EQ(mismatches, 0u);
    }
    // The last chroma sample of 3841 x 2161 comes from (1918, 1078) of 1921 x 1081.
    auto out = jpegctl::downscale_i420(patterned_i420(3841, 2161), 3841, 2161, 1920);
    EXPECT_EQ(out.i420[1920 * 1080 + 960 * 540 - 1], pattern(1, 1918, 1078));
    EXPECT_EQ(out.i420.back(), pattern(2, 1918, 1078));
}

TEST(Downscale, a_short_source_gives_a_blank_picture_not_an_overread) {
    std::vector<std::uint8_t> src(100, 200);
    auto out = jpegctl::downscale_i420(src, 64, 64, 32);
    EXPECT_EQ(out.height, 32u);
    EXPECT_EQ(out.i420, std::vector<std::uint8_t>(32 * 32 + 2 * 16 * 16, 0));
}

TEST(JpegLadder, steps_on_the_jpeg_stage_time) {
    struct Row {
        std::uint64_t hop_ms, now_ms;
        std::optional<std::size_t> step;  // the new rung when it steps
        std::size_t rung;
        float average;
    };
    // One ladder through the rows in order.
    const Row rows[] = {
        {60, 100, 1, 1, 60},       // a first hop over 55 ms steps at once: q80
        {60, 2099, {}, 1, 60},     // after the step the hop replaces the average; too soon for the next
        {60, 2100, 2, 2, 60},      // 2000 ms after the last change
        {80, 4100, 3, 3, 80},      // to the shrinking rung
        {300, 9000, {}, 3, 300},   // no rung below the last
        {10, 14100, {}, 3, 213},   // averaging now: 300 + 0.3 * (10 - 300)
        {10, 14100, {}, 3, 152.1f},
        {18, 20000, {}, 3, 111.87f},
    };
    jpegctl::Ladder ladder;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "hop " << r.hop_ms << " at " << r.now_ms);
        auto step = ladder.on_hop(r.hop_ms, r.now_ms);
        ASSERT_EQ(step.has_value(), r.step.has_value());
        if (step) {
            EXPECT_EQ(step->rung, *r.step);
        }
        EXPECT_EQ(ladder.rung(), r.rung);
        EXPECT_NEAR(ladder.average(), r.average, 0.01);
    }
    EXPECT_EQ(ladder.current().max_width, 1920u);
    EXPECT_EQ(ladder.current().quality, 70);
}

TEST(JpegLadder, steps_up_only_under_18_ms_and_10_s_after_the_last_change) {
    jpegctl::Ladder a;
    ASSERT_TRUE(a.on_hop(56, 50));
    EXPECT_FALSE(a.on_hop(10, 10049));                // 9999 ms since the change
    auto up = a.on_hop(10, 10050);                    // 10000 ms and an average of 10
    ASSERT_TRUE(up);
    EXPECT_EQ(up->rung, 0u);
    EXPECT_EQ(a.current().quality, 90);
    EXPECT_FALSE(a.on_hop(1, 60000));                 // nothing above the first rung

    jpegctl::Ladder b;
    ASSERT_TRUE(b.on_hop(56, 50));
    EXPECT_FALSE(b.on_hop(18, 20000));                // an average of exactly 18 is not under 18
    EXPECT_EQ(b.rung(), 1u);
}

TEST(ViewerErrors, decode_and_jpeg_failures_share_one_counter_logged_every_30th) {
    ErrorCounter errors;
    std::vector<std::uint64_t> logged;
    for (int i = 0; i < 61; ++i)
        if (errors.count()) logged.push_back(errors.number());
    EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 31, 61}));

    // 29 decode errors, then a JPEG failure (#30, silent), then a decode error (#31, logged).
    ErrorCounter shared;
    for (int i = 0; i < 29; ++i) (void)shared.count();
    EXPECT_FALSE(shared.count());
    EXPECT_EQ(shared.number(), 30u);
    EXPECT_TRUE(shared.count());
    EXPECT_EQ(shared.number(), 31u);
}

TEST(ViewerLines, pump_line_marks_the_shrinking_rung_and_divides_by_the_window) {
    PumpWindow w;
    w.taken = 151;
    w.stored = 148;
    w.jpeg_sum_ms = 1000;
    w.jpeg_count = 148;
    w.jpeg_max_ms = 21;
    w.batch_max = 5;
    w.starve_max_ms = 40;
    w.gap_max_ms = 90;
    w.errors_at_start = 3;
    jpegctl::Ladder ladder;
    EXPECT_EQ(format_pump_line(w, 5.0, 4, ladder),
              "[viewer] pump/5s: dec=30.2/s disp=29.6/s errs=1 backlog_max=5 q=90 jpeg_avg=6ms jpeg_max=21ms "
              "starve_max=40ms disp_gap_max=90ms");
    for (std::uint64_t t = 0; t < 3; ++t) (void)ladder.on_hop(100, 1 + t * 2000);
    ASSERT_EQ(ladder.rung(), jpegctl::last_rung);
    EXPECT_EQ(format_pump_line(PumpWindow{}, 5.2, 0, ladder),
              "[viewer] pump/5s: dec=0.0/s disp=0.0/s errs=0 backlog_max=0 q=70s jpeg_avg=0ms jpeg_max=0ms "
              "starve_max=0ms disp_gap_max=0ms");
}

TEST(ViewerLines, receiver_report_and_diagnostics_figures) {
    rc_net::RxStats before{100, 10, 2, 0, 1, 0, 0};
    rc_net::RxStats after{400, 15, 3, 9, 4, 0, 0};
    struct Case {
        std::uint32_t pictures;
        double secs;
        rc_net::RxStats now;
        LinkKind kind;
        float fps;
        std::uint32_t lost;
        std::optional<std::uint8_t> rl;
    };
    rc_net::RxStats lost_went_down = before;
    lost_went_down.lost = 4;
    rc_net::RxStats lost_huge = before;
    lost_huge.lost = std::uint64_t{1} << 40;
    const Case cases[] = {
        {60, 2.0, after, LinkKind::unknown, 30, 5, std::nullopt},
        {60, 2.0, after, LinkKind::direct, 30, 5, 0},
        {60, 2.0, after, LinkKind::relay, 30, 5, 1},
        {3, 0.0, lost_went_down, LinkKind::direct, 30, 0, 0},  // at least 0.1 s
        {0, 2.0, lost_huge, LinkKind::unknown, 0, std::numeric_limits<std::uint32_t>::max(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = build_report(c.pictures, c.secs, before, c.now, c.kind);
        EXPECT_FLOAT_EQ(r.fps, c.fps);
        EXPECT_EQ(r.lost, c.lost);
        EXPECT_EQ(r.jb, 0u);
        EXPECT_EQ(r.rl, c.rl);
        EXPECT_EQ(r.rtt, std::nullopt);
    }
    EXPECT_EQ(format_link_diag(before, after, 17), "[diag1s] viewer rtp=300 lost=5 gaps=1 pli=3 vfr=17");
    EXPECT_EQ(format_link_diag(after, before, 0), "[diag1s] viewer rtp=0 lost=0 gaps=0 pli=0 vfr=0");
}

namespace {

std::shared_ptr<Recorded> take(const AppHandle& h) {
    auto r = std::make_shared<Recorded>();
    EXPECT_TRUE(invoke_handler(h, {"take_frame", nlohmann::json::object(), r}));
    return r;
}

}  // namespace

TEST(TakeFrame, answers_the_newest_picture_once_as_raw_bytes) {
    AppHandle h{std::make_shared<App>(), nullptr, nullptr, nullptr};
    auto& slot = *h.state->frame_slot;

    auto before = wall_ms();
    auto empty = take(h);  // answered inside the call
    ASSERT_TRUE(empty->bytes) << (empty->value ? empty->value->dump() : empty->error.value_or("no answer"));
    EXPECT_TRUE(empty->bytes->empty());
    EXPECT_GE(slot.pulled_ms.load(), before);
    EXPECT_EQ(slot.stored_ms.load(), 0u);

    store_jpeg(slot, {1, 2, 3});
    store_jpeg(slot, {4, 5});
    EXPECT_GE(slot.stored_ms.load(), before);
    auto got = take(h);
    ASSERT_TRUE(got->bytes);
    EXPECT_EQ(*got->bytes, (std::vector<std::uint8_t>{4, 5}));
    auto again = take(h);
    ASSERT_TRUE(again->bytes);
    EXPECT_TRUE(again->bytes->empty());
}
