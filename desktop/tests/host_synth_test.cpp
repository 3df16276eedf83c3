// The synthetic frame source, the frame slot and the capture thread's run
// conditions; no display needed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include <atomic>
#include <future>
#include <optional>

#include "host/capture/synth_source.hpp"
#include "host/with_deadline.hpp"
#include "host_capture_fixture.hpp"
#include "ql_test/poll.hpp"
#include "ql_test/support.hpp"
#include "ql_test/xvfb.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;

namespace {

using ql_test::ScopedEnv;

struct PixelCase {
    const char* mode;
    std::uint64_t frame;
    std::uint32_t col, row;
    std::array<std::uint8_t, 4> bgra;
};

// Reference values from an independent model of the generator (xorshift64*
// seeded 0x5EED1234, the three drawings, the scroll and the +60 band) for the
// 1280x800 picture of a 720-line capture.
const PixelCase pixel_cases[] = {
    {"noise", 0, 0, 0, {255, 85, 55, 34}},       {"noise", 0, 5, 50, {152, 101, 221, 40}},
    {"noise", 0, 640, 17, {31, 242, 189, 128}},  {"noise", 0, 1279, 799, {111, 34, 181, 166}},
    {"noise", 1, 0, 0, {215, 105, 247, 27}},     {"noise", 1, 2, 7, {235, 118, 88, 179}},
    {"noise", 1, 100, 46, {5, 61, 0, 58}},       {"noise", 1, 100, 47, {217, 41, 98, 102}},
    {"noise", 256, 5, 50, {152, 101, 221, 40}},  {"noise", 256, 9, 280, {220, 89, 66, 200}},
    {"text", 0, 1, 0, {95, 95, 95, 59}},         {"text", 0, 12, 0, {64, 64, 64, 59}},
    {"text", 0, 5, 50, {235, 235, 235, 255}},    {"text", 0, 3, 18, {39, 39, 39, 59}},
    {"text", 0, 3, 41, {2, 2, 2, 255}},          {"text", 0, 9, 41, {56, 56, 56, 255}},
    {"text", 1, 4, 50, {43, 43, 43, 255}},       {"text", 1, 10, 50, {45, 45, 45, 255}},
    {"text", 1, 100, 47, {235, 235, 235, 255}},  {"text", 256, 9, 280, {39, 39, 39, 59}},
    {"still", 0, 3, 41, {2, 2, 2, 255}},         {"still", 1, 4, 50, {43, 43, 43, 255}},
    {"", 0, 5, 50, {161, 176, 183, 255}},        {"", 0, 640, 17, {3, 18, 25, 59}},
    {"", 0, 3, 18, {221, 221, 221, 59}},         {"", 0, 1279, 799, {15, 28, 34, 255}},
    {"", 1, 2, 7, {219, 229, 234, 59}},          {"", 1, 100, 46, {247, 14, 25, 59}},
    {"", 1, 100, 47, {208, 232, 244, 255}},      {"", 256, 5, 50, {161, 176, 183, 255}},
    {"smooth?", 256, 9, 280, {117, 134, 142, 59}},
};

}  // namespace

TEST(SynthSource, pixels_of_each_mode_match_the_generator) {
    std::string mode = "-";
    std::unique_ptr<host::SynthCanvas> canvas;
    for (const auto& c : pixel_cases) {
        if (mode != c.mode) {
            mode = c.mode;
            canvas = std::make_unique<host::SynthCanvas>(mode, 720);
        }
        auto f = canvas->frame(c.frame);
        ASSERT_EQ(f.width, 1280u);
        ASSERT_EQ(f.height, 800u);
        ASSERT_EQ(f.bgra.size(), 1280u * 800u * 4u);
        const std::uint8_t* p = f.bgra.data() + (std::size_t(c.row) * 1280 + c.col) * 4;
        std::array<std::uint8_t, 4> got{p[0], p[1], p[2], p[3]};
        EXPECT_EQ(got, c.bgra) << "mode \"" << c.mode << "\" frame " << c.frame << " at " << c.col << "," << c.row;
    }
}

TEST(SynthSource, picture_size_follows_capture_height) {
    const std::pair<std::uint32_t, host::SynthSize> cases[] = {
        {720, {1280, 800}}, {1080, {1920, 1200}}, {900, {1920, 1200}}, {1440, {2560, 1600}}, {0, {1920, 1200}}};
    for (auto [height, size] : cases) {
        auto got = host::synth_size(height);
        EXPECT_EQ(got.width, size.width) << height;
        EXPECT_EQ(got.height, size.height) << height;
    }
}

TEST(SynthSource, size_setting_gives_one_picture_size_for_every_height) {
    const std::pair<const char*, std::optional<host::SynthSize>> cases[] = {
        {"320x200", host::SynthSize{320, 200}}, {"16x4096", host::SynthSize{16, 4096}},
        {nullptr, std::nullopt},  {"", std::nullopt},      {"320", std::nullopt},     {"320x", std::nullopt},
        {"320x200x", std::nullopt}, {"320x200 ", std::nullopt}, {"321x200", std::nullopt}, {"14x200", std::nullopt},
        {"320x4098", std::nullopt}, {"-320x200", std::nullopt}, {"x200", std::nullopt}};
    for (auto [text, want] : cases) {
        ScopedEnv size("RC_SYNTH_SIZE", text ? std::optional<std::string>(text) : std::nullopt);
        auto got = host::synth_size_setting();
        ASSERT_EQ(got.has_value(), want.has_value()) << (text ? text : "(unset)");
        if (got) EXPECT_TRUE(got->width == want->width && got->height == want->height) << text;
    }
    // The capture thread draws at that size, whatever the capture height.
    ScopedEnv synth("RC_SYNTH_CAPTURE", "");
    ScopedEnv size("RC_SYNTH_SIZE", "320x200");
    test::RunningCapture cap(1440, 30);
    ASSERT_TRUE(ql_test::eventually([&] { return cap.args.slot->delivered() >= 1; }, 10s));
    auto frame = cap.args.slot->take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(frame->height, 200u);
    EXPECT_EQ(cap.lines().front(), "[capture] synthetic capture () 320x200 @30fps");
}

TEST(SynthSource, frame_256_shows_the_rows_of_frame_0) {
    host::SynthCanvas canvas("noise", 720);
    auto f0 = canvas.frame(0), f256 = canvas.frame(256);
    const std::size_t row = 1280 * 4;
    // Band of frame 0: rows 0..39; of frame 256: rows 270..309.
    EXPECT_EQ(std::memcmp(f0.bgra.data() + 40 * row, f256.bgra.data() + 40 * row, 230 * row), 0);
    EXPECT_EQ(std::memcmp(f0.bgra.data() + 310 * row, f256.bgra.data() + 310 * row, 490 * row), 0);
    EXPECT_NE(std::memcmp(f0.bgra.data(), f256.bgra.data(), 40 * row), 0);
}

TEST(SynthSource, still_mode_duty_cycle) {
    const std::pair<std::uint64_t, bool> cases[] = {{0, true},     {2999, true}, {3000, false}, {7999, false},
                                                    {8000, true},  {10999, true}, {11000, false}};
    for (auto [ms, producing] : cases) EXPECT_EQ(host::still_mode_producing(ms), producing) << ms;
}

TEST(SynthCapture, still_mode_delivers_about_three_seconds_of_frames_then_pauses) {
    ScopedEnv synth("RC_SYNTH_CAPTURE", "still");
    test::RunningCapture cap(720, 30);
    // 3 s at 30 fps is at most 90 frames; sleeping after each frame makes
    // it fewer, and a loaded (or sanitizer) build fewer still.
    std::this_thread::sleep_for(3500ms);
    auto in_burst = cap.args.slot->delivered();
    EXPECT_LE(in_burst, 91u);
    EXPECT_GE(in_burst, 20u);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(cap.args.slot->delivered(), in_burst);
    auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[capture] synthetic capture (still) 1280x800 @30fps");
}

TEST(SynthCapture, thread_ends_on_each_run_condition) {
    ScopedEnv synth("RC_SYNTH_CAPTURE", "");
    enum class Cond { stop, generation };
    for (Cond cond : {Cond::stop, Cond::generation}) {
        test::RunningCapture cap(1080, 60);
        ASSERT_TRUE(ql_test::eventually([&] { return cap.args.slot->delivered() >= 2; }, 10s));
        auto frame = cap.args.slot->take();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 1920u);
        EXPECT_EQ(frame->height, 1200u);
        EXPECT_FALSE(*cap.ended);
        switch (cond) {
            case Cond::stop: cap.args.stop->store(true); break;
            case Cond::generation: cap.args.host_gen->fetch_add(1); break;
        }
        EXPECT_TRUE(ql_test::eventually([&] { return cap.ended->load(); }, 2s)) << int(cond);
    }
}

// The encode loop acts on a new height at its tick; a thread that ended on
// its own could leave no capture at all when the height comes back.
TEST(SynthCapture, a_changed_requested_height_leaves_the_thread_running_at_its_own_height) {
    ScopedEnv synth("RC_SYNTH_CAPTURE", "text");
    ScopedEnv size("RC_SYNTH_SIZE", "640x400");
    test::RunningCapture cap(720, 30);
    ASSERT_TRUE(ql_test::eventually([&] { return cap.args.slot->delivered() >= 1; }, 10s));
    cap.args.requested_height->store(1440);
    auto seen = cap.args.slot->delivered();
    // Two more pictures: the run conditions were read after the change.
    ASSERT_TRUE(ql_test::eventually([&] { return cap.args.slot->delivered() >= seen + 2; }, 10s));
    EXPECT_FALSE(*cap.ended);
    auto frame = cap.args.slot->take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 400u);
}

TEST(FrameSlot, newer_frame_replaces_untaken_one_and_counts_both) {
    host::FrameSlot slot;
    slot.store({2, 2, std::vector<std::uint8_t>(16, 1)});
    slot.store({4, 2, std::vector<std::uint8_t>(32, 2)});
    EXPECT_EQ(slot.delivered(), 2u);
    auto f = slot.take();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 4u);
    EXPECT_FALSE(slot.take());
    EXPECT_FALSE(slot.take_error());
    slot.set_error("first");
    slot.set_error("second");
    EXPECT_EQ(slot.take_error(), "second");
    EXPECT_FALSE(slot.take_error());
}

TEST(ScreenCaptureAvailable, synthetic_source_needs_no_display) {
    ScopedEnv no_display("DISPLAY", ":9997");
    {
        ScopedEnv synth("RC_SYNTH_CAPTURE", "");
        EXPECT_TRUE(screen_capture_available());
    }
    EXPECT_FALSE(screen_capture_available());
    auto text = screen_capture_refusal_text();
    EXPECT_NE(text.find("\":9997\""), std::string::npos) << text;
}

TEST(WithDeadline, a_call_left_behind_keeps_new_helpers_from_piling_up_until_it_returns) {
    std::atomic<int> started{0};
    std::promise<void> release;
    auto gate = release.get_future().share();
    // An X server that does not answer: the first call is left behind at its deadline.
    auto first = host::with_deadline([&, gate] {
        ++started;
        gate.wait();
        return 1;
    }, 50ms);
    EXPECT_FALSE(first);
    // While it is stuck, retries give up at once and start no helper.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(host::with_deadline([&] { return ++started; }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(started.load(), 1);
    // The server answers at last: calls work again.
    release.set_value();
    EXPECT_TRUE(ql_test::eventually([&] { return host::with_deadline([] { return 2; }, 1s) == 2; }, 2s));
}
