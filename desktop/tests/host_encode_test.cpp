// The host's encode loop with a fake frame source: pictures are put into
// the FrameSlot by the test, encoded by the real VP8 encoder and read back
// from the video channel. No display, no network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "host/capture/capture_loop.hpp"
#include "host/encode_policy.hpp"
#include "host/rate/gcc.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/support.hpp"

namespace qh = quorlink_desktop::host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using ql_test::LogLines;

// Busy content: a gradient with fresh noise every frame, so that every
// frame costs bits and the encoder's rate control has work to do.
qh::Frame noisy_frame(std::uint32_t w, std::uint32_t h, std::uint64_t index) {
    qh::Frame f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ (index * 0x2545F4914F6CDD1DULL);
    for (std::uint32_t r = 0; r < h; ++r) {
        for (std::uint32_t c = 0; c < w; ++c) {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            int n = static_cast<int>((x * 0x2545F4914F6CDD1DULL) >> 59) - 16;  // -16..15
            std::uint8_t* p = &f.bgra[(std::size_t{r} * w + c) * 4];
            int base = static_cast<int>((c + index * 3) % 256);
            p[0] = static_cast<std::uint8_t>(std::clamp(base + n, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(r % 256) + n, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(255 - base + n, 0, 255));
            p[3] = 255;
        }
    }
    return f;
}

// VP8 frame tag: bit 0 of the first byte is 0 on a key frame.
bool is_keyframe(const std::vector<std::uint8_t>& vp8) { return !vp8.empty() && (vp8[0] & 1) == 0; }

std::vector<qh::VideoItem> drain(qh::VideoReceiver& ch) {
    std::vector<qh::VideoItem> out;
    while (auto item = ch.try_recv()) out.push_back(std::move(*item));
    return out;
}

// A controller that holds one rate and divisor.
class HeldRate final : public qh::RateControl {
public:
    HeldRate(std::uint32_t kbps, std::uint32_t divisor, std::uint32_t link_kbps = 0)
        : kbps_(kbps), divisor_(divisor), link_kbps_(link_kbps) {}
    std::uint32_t cap_kbps(qh::Size out, std::uint32_t) override {
        return qh::pixel_cap_kbps(std::uint64_t{out.width} * out.height);
    }
    void tick(const qh::RateInputs&, qh::RateDecision& d) override {
        d.rate_kbps = kbps_;
        d.divisor = divisor_;
        d.link_kbps = link_kbps_;
    }

private:
    std::uint32_t kbps_, divisor_, link_kbps_;
};

// One EncodeStage with its channel, flags and log, driven frame by frame.
struct StageRig {
    rc_net::ChannelEnds<qh::VideoItem> channel = qh::make_video_channel();
    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> resync = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
    LogLines log;
    Clock::time_point t = Clock::now();
    qh::FrameHandover handover{channel.tx, log.sink(), t};
    qh::EncodeStage stage;

    explicit StageRig(std::uint32_t fps = 30, std::unique_ptr<qh::RateControl> rate = nullptr)
        : stage(qh::EncodeSettings{fps, -6}, qh::EncodeStage::Shared{keyframe, resync, ready, nullptr},
                std::move(rate), handover, log.sink(), t) {
        stage.restart_capture(std::make_shared<qh::FrameSlot>(), t);
    }

    // One tick with a new picture; returns what reached the channel.
    std::vector<qh::VideoItem> frame(std::uint64_t index, bool take = true, std::uint32_t w = 160,
                                     std::uint32_t h = 96) {
        t += 33ms;
        EXPECT_TRUE(stage.tick(t));
        EXPECT_TRUE(stage.process(noisy_frame(w, h, index), 1080, t));
        return take ? drain(channel.rx) : std::vector<qh::VideoItem>{};
    }
    bool keyframe_next(std::uint64_t index) {
        auto got = frame(index);
        EXPECT_EQ(got.size(), 1u);
        return !got.empty() && is_keyframe(got[0].bytes);
    }
};

}  // namespace

// --- pure decisions ---

TEST(HostEncodePolicy, settings_parse_with_defaults_for_bad_values) {
    struct Row {
        std::optional<std::string_view> value;
        std::uint32_t fps;
        std::int32_t cpu_used;
        std::int32_t max_q;
    };
    const Row rows[] = {
        {std::nullopt, 30, -4, 0}, {"60", 60, -4, 60}, {" 60 ", 60, -4, 60}, {"+60", 60, -4, 60},
        {"59", 30, -4, 59},        {"120", 30, -4, 0}, {"abc", 30, -4, 0}, {"", 30, -4, 0},
        {"16", 30, 16, 16},        {"-16", 30, -16, 0}, {"17", 30, -4, 17}, {" 2 ", 30, 2, 2},
        {"63", 30, -4, 63},        {"64", 30, -4, 0},   {"1", 30, 1, 0},    {"+-3", 30, -4, 0},
        {"99999999999", 30, -4, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value ? std::string(*r.value) : "unset");
        EXPECT_EQ(qh::parse_fps(r.value), r.fps);
        EXPECT_EQ(qh::parse_cpu_used(r.value), r.cpu_used);
        EXPECT_EQ(qh::parse_max_q(r.value), r.max_q);
    }
    EXPECT_EQ(qh::parse_kf_max_pct(std::nullopt), 300);
    EXPECT_EQ(qh::parse_kf_max_pct(" 0"), 0);
    EXPECT_EQ(qh::parse_kf_max_pct("-1"), 300);
    EXPECT_EQ(qh::parse_screen_content("2"), 2);
    EXPECT_EQ(qh::parse_screen_content("3"), 0);
    EXPECT_EQ(qh::parse_cc("abr"), qh::CcKind::loss_based);
    EXPECT_EQ(qh::parse_cc("ABR"), qh::CcKind::loss_based);
    EXPECT_EQ(qh::parse_cc(" abr"), qh::CcKind::delay_based);
    EXPECT_EQ(qh::parse_cc("Abr"), qh::CcKind::delay_based);
    EXPECT_FALSE(qh::parse_idle_refine(" off "));
    EXPECT_FALSE(qh::parse_idle_refine("0"));
    EXPECT_FALSE(qh::parse_idle_refine("false"));
    EXPECT_TRUE(qh::parse_idle_refine("Off"));
    EXPECT_TRUE(qh::parse_idle_refine("no"));
    EXPECT_TRUE(qh::parse_idle_refine(std::nullopt));
}

TEST(HostEncodePolicy, scaling_by_capture_height) {
    struct Row {
        std::uint64_t w, h;
        std::uint32_t capture_height;
        qh::Size out;
    };
    const Row rows[] = {
        {3840, 2160, 1080, {1920, 1080}},  // halved
        {2560, 1440, 1080, {1920, 1080}},  // three quarters
        {2580, 1080, 1080, {2580, 1080}},  // 2580 is not a multiple of 8
        {1920, 1200, 1080, {1920, 1200}},
        {1920, 1200, 900, {1920, 1200}},   // 900 aims at 1920 too
        {2560, 1600, 720, {1280, 800}},    // halved for 1280
        {2560, 1600, 1440, {2560, 1600}},
        {3842, 2162, 1080, {3842, 2162}},  // halves 1921 x 1081 are odd
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("{}x{} at {}p", r.w, r.h, r.capture_height));
        auto s = qh::choose_scale(r.w, r.h, qh::target_width(r.capture_height));
        EXPECT_EQ(qh::scaled_size(r.w, r.h, s), r.out);
    }
    EXPECT_EQ(qh::encoder_target_kbps(0, 6000), 6000u);
    EXPECT_EQ(qh::encoder_target_kbps(9000, 6000), 6000u);
    EXPECT_EQ(qh::encoder_target_kbps(1500, 6000), 1500u);
    EXPECT_EQ(qh::pixel_cap_kbps(1'100'000), 6000u);
    EXPECT_EQ(qh::pixel_cap_kbps(1'100'001), 12000u);
    EXPECT_EQ(qh::pixel_cap_kbps(2'400'001), 18000u);
}

TEST(HostEncodePolicy, cpu_backoff_after_five_seconds_over_budget) {
    // Each row: a series of (seconds, cost average) checks at one cpu_used and
    // 30 fps (budget 33.3 ms, threshold 26.7 ms), and the check index at
    // which the back-off must happen (-1: never).
    struct Row {
        const char* name;
        std::int32_t cpu_used;
        std::vector<std::pair<double, double>> checks;
        int backoff_at;
    };
    const Row rows[] = {
        {"steady over budget", -4, {{0, 27}, {4.9, 27}, {5.0, 27}}, 2},
        {"a dip restarts the time", -4, {{0, 27}, {3, 20}, {4, 27}, {8.5, 27}, {9, 27}}, 4},
        {"at the threshold is fine", -4, {{0, 26.6}, {6, 26.6}, {12, 26.6}}, -1},
        {"no cost yet", -4, {{0, 0}, {6, 0}}, -1},
        {"already fast", -8, {{0, 40}, {6, 40}, {12, 40}}, -1},
        {"at -5 still backs off", -5, {{0, 40}, {5, 40}}, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        qh::CpuPolicy policy;
        auto t0 = Clock::now();
        int got = -1;
        for (std::size_t i = 0; i < r.checks.size(); ++i) {
            auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.checks[i].first));
            if (auto b = policy.step(r.cpu_used, r.checks[i].second, 30, at)) {
                EXPECT_EQ(got, -1) << "backed off twice";
                got = static_cast<int>(i);
                EXPECT_EQ(b->from, r.cpu_used);
                EXPECT_EQ(b->to, -6);
            }
        }
        EXPECT_EQ(got, r.backoff_at);
    }
    // Once per thread: after backing off it never fires again.
    qh::CpuPolicy policy;
    auto t0 = Clock::now();
    ASSERT_FALSE(policy.step(-4, 20, 60, t0));  // 60 fps: threshold 13.3 ms
    ASSERT_FALSE(policy.step(-4, 20, 60, t0 + 1s));
    ASSERT_TRUE(policy.step(-4, 20, 60, t0 + 6s));
    EXPECT_FALSE(policy.step(-4, 20, 60, t0 + 20s));
}

TEST(HostEncodePolicy, keyframe_period_and_repeat_logging) {
    EXPECT_EQ(qh::keyframe_period(30, 1), 60u);
    EXPECT_EQ(qh::keyframe_period(30, 2), 30u);
    EXPECT_EQ(qh::keyframe_period(60, 1), 120u);
    EXPECT_EQ(qh::keyframe_period(0, 1), 1u);
    std::vector<std::uint64_t> logged;
    for (std::uint64_t n = 1; n <= 450; ++n)
        if (qh::log_repeat(n, 150)) logged.push_back(n);
    EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 150, 300, 450}));
    EXPECT_EQ(qh::frame_duration(1ms), 5ms);
    EXPECT_EQ(qh::frame_duration(2s), 500ms);
    EXPECT_EQ(qh::frame_duration(40ms), 40ms);
}

TEST(HostEncodeHandover, discards_when_full_or_closed_and_logs_first_then_every_150th) {
    auto channel = qh::make_video_channel();
    LogLines log;
    auto t = Clock::now();
    qh::FrameHandover handover(channel.tx, log.sink(), t);
    EXPECT_TRUE(handover.offer({1}, t + 1ms));    // duration clamped up to 5 ms
    EXPECT_TRUE(handover.offer({2}, t + 41ms));   // 40 ms after the previous one
    for (int i = 0; i < 299; ++i) EXPECT_FALSE(handover.offer({3}, t + 50ms));
    EXPECT_EQ(handover.dropped(), 299u);
    EXPECT_EQ(log.count("backlog"), 2u);
    EXPECT_TRUE(log.has("[host] video send backlog: 1 frames dropped so far"));
    EXPECT_TRUE(log.has("[host] video send backlog: 150 frames dropped so far"));
    auto items = drain(channel.rx);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].duration, 5ms);
    EXPECT_EQ(items[1].duration, 40ms);
    handover.close();
    EXPECT_FALSE(handover.offer({4}, t + 60ms));
    EXPECT_TRUE(log.has("[host] video send backlog: 300 frames dropped so far"));
}

// --- the per-frame work, frame by frame ---

TEST(HostEncodeStage, keyframes_on_schedule_at_thirty_fps) {
    StageRig rig(30);
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 0; i <= 120; ++i) {
        auto got = rig.frame(i);
        ASSERT_EQ(got.size(), 1u) << "frame " << i;
        if (is_keyframe(got[0].bytes)) keys.push_back(i);
    }
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 60, 120}));
    EXPECT_EQ(rig.log.count("PLI"), 0u);
    EXPECT_EQ(rig.stage.cap_kbps(), 6000u);  // no controller yet: the encoder runs at the cap
}

TEST(HostEncodeStage, many_requests_between_frames_give_one_keyframe) {
    StageRig rig;
    EXPECT_TRUE(rig.keyframe_next(0));
    EXPECT_FALSE(rig.keyframe_next(1));
    for (int i = 0; i < 10; ++i) rig.keyframe->store(true);
    EXPECT_TRUE(rig.keyframe_next(2));
    EXPECT_FALSE(rig.keyframe_next(3));
    EXPECT_FALSE(rig.keyframe->load());
    EXPECT_EQ(rig.log.count("PLI"), 1u);
    EXPECT_TRUE(rig.log.has("[capture] PLI -> forcing keyframe at frame 2"));
}

TEST(HostEncodeStage, dropped_frame_forces_keyframe_on_next_frame) {
    StageRig rig;
    rig.frame(0, false);
    rig.frame(1, false);
    rig.frame(2, false);  // the channel holds two: this one is discarded
    EXPECT_TRUE(rig.log.has("[host] video send backlog: 1 frames dropped so far"));
    auto queued = drain(rig.channel.rx);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_TRUE(is_keyframe(queued[0].bytes));
    EXPECT_FALSE(is_keyframe(queued[1].bytes));
    EXPECT_TRUE(rig.keyframe_next(3));
    EXPECT_FALSE(rig.keyframe_next(4));
    EXPECT_EQ(rig.log.count("PLI"), 0u);
}

TEST(HostEncodeStage, failed_send_report_forces_keyframe) {
    StageRig rig;
    EXPECT_TRUE(rig.keyframe_next(0));
    EXPECT_FALSE(rig.keyframe_next(1));
    rig.resync->store(true);
    EXPECT_TRUE(rig.keyframe_next(2));
    EXPECT_FALSE(rig.keyframe_next(3));
    EXPECT_EQ(rig.log.count("PLI"), 0u);
}

TEST(HostEncodeStage, frames_while_not_ready_are_not_sent_and_the_next_is_a_keyframe) {
    StageRig rig;
    rig.ready->store(false);
    EXPECT_TRUE(rig.frame(0).empty());
    EXPECT_TRUE(rig.frame(1).empty());
    EXPECT_EQ(rig.stage.frames(), 0u);
    rig.ready->store(true);
    EXPECT_TRUE(rig.keyframe_next(2));
    EXPECT_FALSE(rig.keyframe_next(3));
    // Losing readiness mid-stream (a reconnecting sender) resyncs the same way.
    rig.ready->store(false);
    EXPECT_TRUE(rig.frame(4).empty());
    rig.ready->store(true);
    EXPECT_TRUE(rig.keyframe_next(5));
    EXPECT_EQ(rig.handover.dropped(), 0u);
}

TEST(HostEncodeStage, divisor_two_takes_every_other_tick_and_steps_pts_by_two) {
    StageRig rig(30, std::make_unique<HeldRate>(1000, 2));
    rig.frame(0);  // the first frame sets the cap; the controller decides from then on
    std::vector<bool> takes;
    for (int i = 0; i < 6; ++i) takes.push_back(rig.stage.tick(rig.t += 33ms));
    EXPECT_EQ(takes, (std::vector<bool>{false, true, false, true, false, true}));
    ASSERT_TRUE(rig.stage.process(noisy_frame(160, 96, 1), 1080, rig.t));
    ASSERT_FALSE(rig.stage.tick(rig.t += 33ms));
    ASSERT_TRUE(rig.stage.tick(rig.t += 33ms));
    std::int64_t before = rig.stage.pts();
    ASSERT_TRUE(rig.stage.process(noisy_frame(160, 96, 2), 1080, rig.t));
    EXPECT_EQ(rig.stage.pts() - before, 2);
}

TEST(HostEncodeStage, a_source_slower_than_the_ticks_still_gets_its_bitrate) {
    // Frames one and two ticks apart, as from a source or an encode that
    // cannot keep up: time stamps that follow the ticks made libvpx spend a
    // third more than its target; counted per frame it spends too little.
    constexpr std::uint32_t target_kbps = 1500;
    const struct {
        const char* source;
        std::vector<int> ticks;  // between frames, repeated
    } rows[] = {{"one tick, then two", {1, 2}}, {"every third tick", {3}}, {"every tick", {1}}};
    for (const auto& row : rows) {
        StageRig rig(30, std::make_unique<HeldRate>(target_kbps, 1));
        std::uint64_t bytes = 0;
        const auto start = rig.t;
        for (int i = 0; rig.t - start < 4s; ++i) {
            const int ticks = row.ticks[static_cast<std::size_t>(i) % row.ticks.size()];
            for (int k = 1; k < ticks; ++k) rig.stage.tick(rig.t += 33334us);
            rig.t += 33334us;
            ASSERT_TRUE(rig.stage.tick(rig.t));
            const std::int64_t before = rig.stage.pts();
            ASSERT_TRUE(rig.stage.process(noisy_frame(640, 360, static_cast<std::uint64_t>(i)), 1080, rig.t));
            if (i > 0) EXPECT_EQ(rig.stage.pts() - before, 1) << row.source;
            for (auto& item : drain(rig.channel.rx)) bytes += item.bytes.size();
        }
        const double kbps = static_cast<double>(bytes) * 8 / std::chrono::duration<double>(rig.t - start).count() / 1000;
        EXPECT_NEAR(kbps, target_kbps, 0.2 * target_kbps) << row.source;
    }
}

TEST(HostEncodeStage, a_still_screen_answers_a_keyframe_request_from_the_last_picture) {
    StageRig rig(30, std::make_unique<HeldRate>(1000, 1));
    EXPECT_TRUE(rig.keyframe_next(0));
    EXPECT_FALSE(rig.keyframe_next(1));
    // The viewer lost a packet; nothing moves on the screen.
    rig.keyframe->store(true);
    std::vector<qh::VideoItem> sent;
    for (int i = 0; i < 30 && sent.empty(); ++i) {  // within a second of idle ticks
        ASSERT_TRUE(rig.stage.tick(rig.t += 33ms));
        rig.stage.idle(rig.t);
        sent = drain(rig.channel.rx);
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(is_keyframe(sent[0].bytes));
    EXPECT_FALSE(rig.keyframe->load());
    EXPECT_TRUE(rig.log.has("[capture] PLI -> forcing keyframe at frame 2"));
    // One request, one keyframe; the next picture is a delta again.
    for (int i = 0; i < 10; ++i) {
        rig.stage.tick(rig.t += 33ms);
        rig.stage.idle(rig.t);
    }
    EXPECT_TRUE(drain(rig.channel.rx).empty());
    EXPECT_FALSE(rig.keyframe_next(2));

    // A send that failed on the viewer's side asks the same way.
    rig.resync->store(true);
    ASSERT_TRUE(rig.stage.tick(rig.t += 33ms));
    rig.stage.idle(rig.t);
    sent = drain(rig.channel.rx);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(is_keyframe(sent[0].bytes));
}

// A delay-based controller that holds 2000 kbps and allows refinement.
class RefiningRate final : public qh::RateControl {
public:
    std::uint32_t cap_kbps(qh::Size out, std::uint32_t) override {
        return qh::pixel_cap_kbps(std::uint64_t{out.width} * out.height);
    }
    void tick(const qh::RateInputs& in, qh::RateDecision& d) override {
        d.rate_kbps = 2000;
        d.divisor = 1;
        d.refine_allowed = true;
        steps_seen = std::max(steps_seen, in.refine_steps);
    }
    quorlink_desktop::gcc::DelayController* delay_based() override { return &gcc; }
    quorlink_desktop::gcc::DelayController gcc;
    std::uint32_t steps_seen = 0;
};

TEST(HostEncodeStage, a_still_screen_is_refined_from_the_last_picture_until_new_content) {
    auto rate = std::make_unique<RefiningRate>();
    auto* r = rate.get();
    StageRig rig(30, std::move(rate));
    // Noise large enough that a finer step costs more than a small frame.
    rig.frame(0, true, 640, 400);
    rig.frame(1, true, 640, 400);
    std::int64_t before = rig.stage.pts();
    std::vector<qh::VideoItem> refined;
    for (int i = 0; i < 36; ++i) {  // 1.2 s of idle ticks
        ASSERT_TRUE(rig.stage.tick(rig.t += 33ms));
        rig.stage.idle(rig.t);
        for (auto& item : drain(rig.channel.rx)) refined.push_back(std::move(item));
    }
    // The first after 350 ms, the next 250 ms later; each advances the time
    // stamp by the divisor like a new picture, none is a keyframe. (The
    // noise sharpens fast: a limit may close the window early.)
    ASSERT_GE(refined.size(), 2u);
    for (auto& item : refined) EXPECT_FALSE(is_keyframe(item.bytes));
    EXPECT_EQ(rig.stage.pts() - before, static_cast<std::int64_t>(refined.size()));
    EXPECT_GE(r->steps_seen, 1u) << "the reports see the open window's steps";

    // New content ends a window still open before it is encoded; either
    // way the window is done once, and the picture goes out as usual.
    EXPECT_EQ(rig.frame(2, true, 640, 400).size(), 1u);
    EXPECT_EQ(rig.log.count("[refine] window done: "), 1u);
}

TEST(HostEncodeStage, sixty_fps_meets_the_bitrate_target) {
    // pts counts 1/fps units; with any other step libvpx misjudges the frame
    // rate and its per-frame budget, and misses the target by far.
    constexpr std::uint32_t target_kbps = 1500;
    constexpr int seconds = 3;
    StageRig rig(60, std::make_unique<HeldRate>(target_kbps, 1));
    std::uint64_t bytes = 0;
    for (int i = 0; i < 60 * seconds; ++i) {
        rig.t += 16ms;
        ASSERT_TRUE(rig.stage.tick(rig.t));
        ASSERT_TRUE(rig.stage.process(noisy_frame(640, 360, i), 1080, rig.t));
        for (auto& item : drain(rig.channel.rx)) bytes += item.bytes.size();
    }
    EXPECT_EQ(rig.stage.pts(), 60 * seconds - 1);  // the last frame's
    EXPECT_EQ(rig.stage.frames(), 60u * seconds);
    double kbps = static_cast<double>(bytes) * 8 / seconds / 1000;
    EXPECT_NEAR(kbps, target_kbps, 0.3 * target_kbps) << "encoded " << kbps << " kbps";
}

TEST(HostEncodeStage, frames_are_paced_from_the_target_until_the_link_is_known_then_at_the_link) {
    // Until the link is known a keyframe (several frames' budget) leaves
    // below the target, lest it queue at a link the target has nearly
    // reached, and other frames above it. Once known, frames leave as fast
    // as the link takes them, others never below a little over the target.
    constexpr std::uint32_t target_kbps = 1500;
    struct Row {
        std::uint32_t link_kbps;  // 0: not known
        std::uint32_t keyframe_min, keyframe_max, other_min, other_max;
    } rows[] = {
        {0, 1, target_kbps - 1, target_kbps + 1, 2 * target_kbps},
        {4000, 3880, 3880, 3880, 3880},  // 97 % of the link
        {1500, 1455, 1455, 1575, 1575},  // others at 1.05 times the target
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.link_kbps);
        StageRig rig(30, std::make_unique<HeldRate>(target_kbps, 1, row.link_kbps));
        rig.frame(0);  // before the first decision, at the controller's start rate
        int keyframes = 0, others = 0;
        for (std::uint64_t i = 1; i < 9; ++i) {
            if (i == 3 || i == 6) rig.keyframe->store(true);  // the viewer asks for one
            for (auto& item : rig.frame(i)) {
                SCOPED_TRACE(i);
                const bool key = is_keyframe(item.bytes);
                ++(key ? keyframes : others);
                EXPECT_GE(item.pace_kbps, key ? row.keyframe_min : row.other_min);
                EXPECT_LE(item.pace_kbps, key ? row.keyframe_max : row.other_max);
            }
        }
        EXPECT_EQ(keyframes, 2);
        EXPECT_EQ(others, 6);
    }
}

TEST(HostEncodeStage, the_quantizer_falls_a_few_steps_a_frame) {
    // Busy pictures at a low rate push the quantizer up; a still one after
    // them would let libvpx drop it at once and spend several frames' budget
    // on one frame.
    StageRig rig(30, std::make_unique<HeldRate>(200, 1));
    std::vector<std::int32_t> q;
    const qh::Frame still = noisy_frame(320, 192, 999);
    for (int i = 0; i < 60; ++i) {
        rig.t += 33ms;
        ASSERT_TRUE(rig.stage.tick(rig.t));
        ASSERT_TRUE(rig.stage.process(i < 20 ? noisy_frame(320, 192, i) : still, 1080, rig.t));
        drain(rig.channel.rx);
        if (auto v = rig.stage.last_quantizer()) q.push_back(*v);
    }
    ASSERT_GE(q.size(), 50u);
    for (std::size_t i = 1; i < q.size(); ++i) EXPECT_GE(q[i], q[i - 1] - 3) << "frame " << i;
    EXPECT_LT(q.back(), q[19] - 20) << "the quality still rises on a still picture";
}

// --- the loop on its thread ---

namespace {

// A fake capture source: the loop's capture starts are recorded, and the
// test puts pictures into the newest slot.
struct FakeCapture {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<qh::CaptureArgs> starts;

    std::function<void(qh::CaptureArgs)> starter() {
        return [this](qh::CaptureArgs a) {
            {
                std::lock_guard lock(mu);
                starts.push_back(std::move(a));
            }
            cv.notify_all();
        };
    }
    std::shared_ptr<qh::FrameSlot> wait_slot(std::size_t n = 1) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 5s, [&] { return starts.size() >= n; })) return nullptr;
        return starts[n - 1].slot;
    }
};

struct LoopRig {
    ql_test::ScopedEnv fps{"RC_FPS", std::nullopt};
    ql_test::ScopedEnv cc{"RC_CC", std::nullopt};
    rc_net::ChannelEnds<qh::VideoItem> channel = qh::make_video_channel();
    std::shared_ptr<std::atomic<std::uint64_t>> host_gen = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::shared_ptr<std::atomic<std::uint32_t>> height = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
    std::function<std::unique_ptr<qh::RateControl>(qh::CcKind)> make_rate;
    // Empty: the fake capture below.
    std::function<void(qh::CaptureArgs)> start_capture;
    std::atomic<int> ends{0};
    LogLines log;
    FakeCapture capture;
    std::thread thread;
    std::atomic<bool> done{false};

    void start() {
        qh::CaptureLoopArgs a;
        a.host_gen = host_gen;
        a.own_gen = 1;
        a.requested_height = height;
        a.keyframe_requested = keyframe;
        a.ready = ready;
        a.video = channel.tx;
        a.start_capture = start_capture ? start_capture : capture.starter();
        a.make_rate = make_rate;
        a.on_end = [this] { ++ends; };
        a.log = log.sink();
        thread = std::thread([this, a = std::move(a)]() mutable {
            qh::capture_loop(std::move(a));
            done = true;
        });
    }
    // Waits for one encoded frame on the channel.
    std::optional<qh::VideoItem> next_item(std::chrono::milliseconds within = 5s) {
        auto until = Clock::now() + within;
        while (Clock::now() < until) {
            auto got = drain(channel.rx);
            if (!got.empty()) return std::move(got.front());
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }
    bool ended_within(std::chrono::milliseconds within) {
        auto until = Clock::now() + within;
        while (!done && Clock::now() < until) std::this_thread::sleep_for(5ms);
        return done;
    }
    ~LoopRig() {
        host_gen->fetch_add(1);
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

TEST(HostEncodeLoop, encodes_frames_and_ends_quietly_on_newer_generation) {
    LoopRig rig;
    rig.start();
    auto slot = rig.capture.wait_slot();
    ASSERT_TRUE(slot);
    {
        std::lock_guard lock(rig.capture.mu);
        EXPECT_EQ(rig.capture.starts[0].capture_height, 1080u);
        EXPECT_EQ(rig.capture.starts[0].fps, 30u);
    }
    slot->store(noisy_frame(320, 192, 0));
    auto first = rig.next_item();
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_keyframe(first->bytes));
    slot->store(noisy_frame(320, 192, 1));
    auto second = rig.next_item();
    ASSERT_TRUE(second);
    EXPECT_FALSE(is_keyframe(second->bytes));

    rig.host_gen->fetch_add(1);
    ASSERT_TRUE(rig.ended_within(2s));
    EXPECT_EQ(rig.ends, 0);
    EXPECT_TRUE(rig.log.has("[capture] stopped (gen 1)"));
    EXPECT_TRUE(rig.log.has("[cc] controller = gcc (delay-based) (RC_CC=unset)"));
    EXPECT_EQ(rig.channel.tx.try_send(qh::VideoItem{}), rc_net::SendOutcome::closed);  // the video-send task sees the end
    std::lock_guard lock(rig.capture.mu);
    EXPECT_TRUE(rig.capture.starts[0].stop->load());
}

TEST(HostEncodeLoop, holds_frames_back_until_ready) {
    LoopRig rig;
    rig.ready->store(false);
    rig.start();
    auto slot = rig.capture.wait_slot();
    ASSERT_TRUE(slot);
    for (int i = 0; i < 3; ++i) {
        slot->store(noisy_frame(320, 192, i));
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_FALSE(rig.next_item(100ms));
    rig.ready->store(true);
    slot->store(noisy_frame(320, 192, 3));
    auto first = rig.next_item();
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_keyframe(first->bytes));
}

TEST(HostEncodeLoop, reports_an_end_for_reasons_other_than_a_newer_generation) {
    struct Row {
        const char* name;
        std::function<void(qh::FrameSlot&)> act;
        const char* line;
    };
    const Row rows[] = {
        // VP8 pictures are at most 16383 wide: the encoder cannot be built.
        {"encoder build fails", [](qh::FrameSlot& s) { s.store(noisy_frame(16384, 2, 0)); },
         "[capture] encoder init failed: vpxs_enc_new failed"},
        {"capture fails before any frame", [](qh::FrameSlot& s) { s.set_error("build failed: no display"); },
         "[capture] build failed: no display (at 1080p)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        LoopRig rig;
        rig.start();
        auto slot = rig.capture.wait_slot();
        ASSERT_TRUE(slot);
        r.act(*slot);
        ASSERT_TRUE(rig.ended_within(5s));
        EXPECT_EQ(rig.ends, 1);
        EXPECT_TRUE(rig.log.has(r.line));
        EXPECT_TRUE(rig.log.has("[capture] stopped (gen 1)"));
        EXPECT_EQ(*rig.host_gen, 1u);
    }
}

TEST(HostEncodeLoop, switches_height_and_reverts_when_the_new_capture_fails) {
    LoopRig rig;
    rig.start();
    auto slot = rig.capture.wait_slot(1);
    ASSERT_TRUE(slot);
    slot->store(noisy_frame(320, 192, 0));
    ASSERT_TRUE(rig.next_item());

    rig.height->store(1440);
    auto second = rig.capture.wait_slot(2);
    ASSERT_TRUE(second);
    EXPECT_TRUE(rig.log.has("[capture] resolution 1080p -> switching"));
    second->set_error("get_next_frame: gone");
    auto third = rig.capture.wait_slot(3);
    ASSERT_TRUE(third);
    EXPECT_TRUE(rig.log.has("[capture] get_next_frame: gone (at 1440p)"));
    EXPECT_TRUE(rig.log.has("[capture] reverting to 1080p"));
    EXPECT_EQ(rig.height->load(), 1080u);
    {
        std::lock_guard lock(rig.capture.mu);
        EXPECT_EQ(rig.capture.starts[2].capture_height, 1080u);
        EXPECT_TRUE(rig.capture.starts[0].stop->load());
        EXPECT_TRUE(rig.capture.starts[1].stop->load());
    }
    // A new capture means a new encoder, so its first frame is a keyframe.
    third->store(noisy_frame(320, 192, 1));
    auto after = rig.next_item();
    ASSERT_TRUE(after);
    EXPECT_TRUE(is_keyframe(after->bytes));
    EXPECT_EQ(rig.ends, 0);
}

namespace {

// Real synthetic capture threads, joined when the object goes (declare it
// before the rig: the rig's end makes them stop).
struct RealCaptures {
    std::mutex mu;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<qh::FrameSlot>> slots;
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

    std::function<void(qh::CaptureArgs)> starter() {
        return [this](qh::CaptureArgs a) {
            a.log = [](std::string_view) {};  // may outlive the rig's log
            std::lock_guard lock(mu);
            slots.push_back(a.slot);
            running->fetch_add(1);
            threads.emplace_back([a = std::move(a), running = running] {
                qh::capture_thread(a);
                running->fetch_sub(1);
            });
        };
    }
    std::shared_ptr<qh::FrameSlot> newest_slot() {
        std::lock_guard lock(mu);
        return slots.empty() ? nullptr : slots.back();
    }
    std::size_t starts() {
        std::lock_guard lock(mu);
        return slots.size();
    }
    ~RealCaptures() {
        for (auto& t : threads) t.join();
    }
};

// The controller's tick runs on the loop's thread once per tick: closing the
// gate holds the loop between two looks at the requested height.
struct TickGate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool holding = false;

    void pass() {
        std::unique_lock lock(mu);
        if (!closed) return;
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !closed; });
        holding = false;
    }
    bool close_and_hold(std::chrono::milliseconds within) {
        std::unique_lock lock(mu);
        closed = true;
        return cv.wait_for(lock, within, [&] { return holding; });
    }
    void open() {
        {
            std::lock_guard lock(mu);
            closed = false;
        }
        cv.notify_all();
    }
};

class GatedRate final : public qh::RateControl {
public:
    explicit GatedRate(std::shared_ptr<TickGate> gate) : gate_(std::move(gate)) {}
    std::uint32_t cap_kbps(qh::Size out, std::uint32_t) override {
        return qh::pixel_cap_kbps(std::uint64_t{out.width} * out.height);
    }
    void tick(const qh::RateInputs&, qh::RateDecision&) override { gate_->pass(); }

private:
    std::shared_ptr<TickGate> gate_;
};

}  // namespace

// A quick change in the page's resolution picker: 720 -> 1440 -> 720 before
// the loop looks again. The capture must go on at 720.
TEST(HostEncodeLoop, a_height_that_comes_and_goes_within_one_tick_leaves_the_picture_running) {
    ql_test::ScopedEnv synth("RC_SYNTH_CAPTURE", "");
    ql_test::ScopedEnv size("RC_SYNTH_SIZE", "640x400");
    // Without refinement every encoded frame is a new capture.
    ql_test::ScopedEnv refine("RC_IDLE_REFINE", "off");
    auto gate = std::make_shared<TickGate>();
    RealCaptures captures;
    LoopRig rig;
    rig.height->store(720);
    rig.make_rate = [gate](qh::CcKind) { return std::make_unique<GatedRate>(gate); };
    rig.start_capture = captures.starter();
    rig.start();
    // Never leave the loop held when an assertion ends the test early.
    struct Reopen {
        std::shared_ptr<TickGate> gate;
        ~Reopen() { gate->open(); }
    } reopen{gate};
    ASSERT_TRUE(rig.next_item(10s));  // a first frame gives a cap: the controller ticks from now on

    ASSERT_TRUE(gate->close_and_hold(10s));
    auto slot = captures.newest_slot();
    ASSERT_TRUE(slot);
    auto seen = slot->delivered();
    rig.height->store(1440);
    // Two more pictures (the capture read its run conditions after the
    // change) or its end.
    ql_test::eventually([&] { return slot->delivered() >= seen + 2 || captures.running->load() == 0; }, 10s);
    rig.height->store(720);
    gate->open();

    drain(rig.channel.rx);
    int encoded = 0;
    EXPECT_TRUE(ql_test::eventually(
        [&] {
            encoded += static_cast<int>(drain(rig.channel.rx).size());
            return encoded >= 3;
        },
        10s))
        << encoded << " frames after the flip";
    EXPECT_EQ(captures.running->load(), 1);
    EXPECT_EQ(captures.starts(), 1u);
    EXPECT_FALSE(rig.log.has("[capture] resolution 720p -> switching"));
}

TEST(HostEncodeLoop, reads_frame_rate_and_controller_at_thread_start) {
    LoopRig rig;
    ql_test::ScopedEnv fps("RC_FPS", " 60 ");
    ql_test::ScopedEnv cc("RC_CC", "abr");
    std::optional<qh::CcKind> asked;
    rig.make_rate = [&](qh::CcKind k) {
        asked = k;
        return std::make_unique<qh::FixedRate>();
    };
    rig.start();
    ASSERT_TRUE(rig.capture.wait_slot());
    {
        std::lock_guard lock(rig.capture.mu);
        EXPECT_EQ(rig.capture.starts[0].fps, 60u);
    }
    EXPECT_TRUE(rig.log.has("[capture] RC_FPS=60"));
    EXPECT_TRUE(rig.log.has("[cc] controller = abr (loss-based) (RC_CC=abr)"));
    EXPECT_EQ(asked, qh::CcKind::loss_based);
    rig.host_gen->fetch_add(1);
    EXPECT_TRUE(rig.ended_within(2s));
}
