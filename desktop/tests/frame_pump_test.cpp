// The viewer's decode thread on real VP8 frames, and the whole frame pump
// over a real session pair inside the test network.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <rc_net/datachannel.hpp>
#include <turbojpeg.h>

#include "session_fixture.hpp"
#include "viewer/decode_thread.hpp"
#include "viewer/frame_pump.hpp"
#include "viewer/link_task.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
    LogFn sink() {
        return [this](std::string_view l) {
            std::lock_guard lock(mu);
            all.emplace_back(l);
        };
    }
    std::vector<std::string> starting(std::string_view prefix) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& l : all)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }
};

struct JpegSize {
    int width = 0, height = 0;
};

// Width and height from the JPEG header; 0 x 0 when it is no JPEG.
JpegSize jpeg_size(const std::vector<std::uint8_t>& jpeg) {
    tjhandle d = tjInitDecompress();
    JpegSize s;
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &s.width, &s.height, &subsamp, &colorspace) != 0) s = {};
    tjDestroy(d);
    return s;
}

// A decode thread fed from this test: frames queued before it starts form one backlog.
struct DecodeRig {
    rc_net::ChannelEnds<KeyframeWanted> kf = make_keyframe_channel();
    rc_net::ChannelEnds<std::vector<std::uint8_t>> frames = make_frame_channel();
    std::shared_ptr<JpegFrameSlot> slot = std::make_shared<JpegFrameSlot>();
    Lines lines;
    std::thread thread;

    void start(bool diag) {
        DecodeThreadIo dio{std::move(frames.rx), std::move(kf.tx), slot, diag, lines.sink()};
        thread = std::thread([dio = std::move(dio)]() mutable { run_decode_thread(std::move(dio)); });
    }
    // Closes the frame channel and waits for the thread to end.
    void finish() {
        frames.tx.reset();
        thread.join();
    }
    // Keyframe requests the thread queued; the thread must have ended.
    int keyframe_requests() {
        int n = 0;
        while (kf.rx.recv_blocking()) ++n;
        return n;
    }
};

}  // namespace

TEST(DecodeThread, numbers_decode_errors_requests_keyframes_and_recovers_on_a_keyframe) {
    DecodeRig rig;
    const std::vector<std::uint8_t> junk(24, 0);  // a keyframe tag without the start code
    for (int i = 0; i < 61; ++i) rig.frames.tx.try_send(std::vector<std::uint8_t>(junk));
    rc_net::test::Vp8Source src(320, 240);
    rig.frames.tx.try_send(src.next(true));
    rig.start(false);
    rig.finish();

    EXPECT_EQ(rig.lines.starting("[viewer] VP8 decode error"),
              (std::vector<std::string>{"[viewer] VP8 decode error #1 -> keyframe requested",
                                        "[viewer] VP8 decode error #31 -> keyframe requested",
                                        "[viewer] VP8 decode error #61 -> keyframe requested"}));
    EXPECT_EQ(rig.keyframe_requests(), 61);
    ASSERT_EQ(rig.lines.starting("[viewer] decode thread qos: ").size(), 1u);

    auto jpeg = take_frame(*rig.slot);
    auto size = jpeg_size(jpeg);
    EXPECT_EQ(size.width, 320);
    EXPECT_EQ(size.height, 240);
    EXPECT_GT(rig.slot->stored_ms.load(), 0u);
}

TEST(DecodeThread, decodes_a_whole_backlog_and_compresses_only_its_newest_picture) {
    DecodeRig rig;
    rc_net::test::Vp8Source src(160, 96);
    rig.frames.tx.try_send(src.next(true));
    for (int i = 0; i < 4; ++i) rig.frames.tx.try_send(src.next());
    rig.start(true);
    ASSERT_TRUE(rc_net::test::eventually([&] { return rig.slot->stored_ms.load() != 0; }));
    // The per-second line is written when the next frame comes, before its picture is handed over.
    std::this_thread::sleep_for(1100ms);
    rig.frames.tx.try_send(src.next());
    rig.finish();

    auto diag = rig.lines.starting("[diag1s] viewer ");
    ASSERT_EQ(diag.size(), 1u);
    EXPECT_TRUE(diag[0].starts_with("[diag1s] viewer dec=6 disp=1 backlog=5 starve=")) << diag[0];
    EXPECT_EQ(rig.keyframe_requests(), 0);
    EXPECT_EQ(jpeg_size(take_frame(*rig.slot)).width, 160);
}

class FramePumpLive : public ::testing::Test {
protected:
    rc_net::test::Runtime rt;
    rc_net::test::Pair pair = rc_net::test::connect_pair(rt);
    std::shared_ptr<JpegFrameSlot> slot = std::make_shared<JpegFrameSlot>();
    rc_net::test::Vp8Source src{320, 240};

    void send_frame() {
        auto frame = src.next(pair.host.session->keyframe_requested->exchange(false));
        auto r = rt.run(pair.host.session->send_video(frame, 33ms));
        ASSERT_TRUE(r) << r.error().message;
    }
};

TEST_F(FramePumpLive, pictures_reports_blobs_and_the_end_of_the_session) {
    const long session_refs = pair.viewer.session.use_count();
    spawn_frame_pump(rt.io().get_executor(), pair.viewer.session, std::move(pair.viewer.rx), slot);

    // Host frames become JPEG pictures of the host's size.
    rc_net::test::send_frames_until(rt, *pair.host.session, src, [&] { return slot->stored_ms.load() != 0; });
    auto jpeg = take_frame(*slot);
    auto size = jpeg_size(jpeg);
    EXPECT_EQ(size.width, 320);
    EXPECT_EQ(size.height, 240);

    // While frames keep coming the host hears a receiver report about every 2 s.
    struct Report {
        std::chrono::steady_clock::time_point at;
        rc_net::InputMsg::Stats stats;
    };
    std::vector<Report> reports;
    const auto until = std::chrono::steady_clock::now() + 7s;
    while (std::chrono::steady_clock::now() < until) {
        send_frame();
        while (auto in = pair.host.rx.try_recv())
            if (auto* input = in->get_if<rc_net::Incoming::Input>())
                if (auto* s = std::get_if<rc_net::InputMsg::Stats>(&input->msg.value))
                    reports.push_back({std::chrono::steady_clock::now(), *s});
        std::this_thread::sleep_for(33ms);
    }
    ASSERT_GE(reports.size(), 3u);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        auto gap = reports[i].at - reports[i - 1].at;
        EXPECT_GT(gap, 1200ms) << "report " << i;
        EXPECT_LT(gap, 3500ms) << "report " << i;
        EXPECT_GT(reports[i].stats.fps, 0.f) << "report " << i;
        // Once the link kind is known it stays; loopback without TURN is direct.
        if (reports[i - 1].stats.rl) {
            EXPECT_EQ(reports[i].stats.rl, reports[i - 1].stats.rl);
        }
    }
    EXPECT_EQ(reports.back().stats.rl, std::optional<std::uint8_t>(0));

    // Let the last frames settle, then a binary message lands in the slot as it is.
    std::uint64_t last = 0;
    ASSERT_TRUE(rc_net::test::eventually([&] {
        auto now = slot->stored_ms.load();
        bool still = now == last;
        last = now;
        if (!still) std::this_thread::sleep_for(300ms);
        return still;
    }));
    (void)take_frame(*slot);
    std::vector<std::uint8_t> blob(3000);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31);
    const auto stored_before = slot->stored_ms.load();
    auto dc = pair.host.session->dc();
    ASSERT_TRUE(dc);
    ASSERT_TRUE((*dc)->send_binary(rc_net::make_chunk({77, 0, 1}, blob)));
    ASSERT_TRUE(rc_net::test::eventually([&] {
        std::lock_guard lock(slot->mutex);
        return slot->jpeg == blob;
    }));
    EXPECT_GE(slot->stored_ms.load(), stored_before);

    // Closing the session ends all three activities; the untaken picture stays.
    rt.run(pair.viewer.session->close());
    EXPECT_TRUE(rc_net::test::eventually(
        [&] { return slot.use_count() == 1 && pair.viewer.session.use_count() == session_refs; }))
        << "slot refs " << slot.use_count() << ", session refs " << pair.viewer.session.use_count();
    EXPECT_EQ(take_frame(*slot), blob);
}

TEST_F(FramePumpLive, link_task_counts_only_vp8_frames_in_its_diagnostics_and_ends_when_the_decoder_is_gone) {
    auto [frame_tx, frame_rx] = make_frame_channel();
    Lines lines;
    auto done = rt.start(run_link_task(std::move(frame_tx), pair.viewer.session, std::move(pair.viewer.rx), slot,
                                       LinkTaskOpts{true, lines.sink()}));

    std::vector<std::uint8_t> blob(500, 0xab);
    auto dc = pair.host.session->dc();
    ASSERT_TRUE(dc);
    int forwarded = 0;
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
        send_frame();
        ASSERT_TRUE((*dc)->send_binary(rc_net::make_chunk({5, 0, 1}, blob)));
        std::this_thread::sleep_for(33ms);
        while (frame_rx.try_recv()) ++forwarded;
    }
    ASSERT_GT(forwarded, 0);
    // The last diagnostics line may trail the frames; what it counted is all forwarded.
    std::this_thread::sleep_for(1100ms);
    while (frame_rx.try_recv()) ++forwarded;
    int vfr = 0;
    for (const auto& l : lines.starting("[diag1s] viewer rtp=")) vfr += std::stoi(l.substr(l.find("vfr=") + 4));
    EXPECT_EQ(vfr, forwarded);
    EXPECT_GE(lines.starting("[diag1s] viewer rtp=").size(), 3u);
    {
        std::lock_guard lock(slot->mutex);
        EXPECT_EQ(slot->jpeg, blob);
    }

    // Without a decoder the task ends at the next frame, leaving the session open.
    frame_rx.close();
    ASSERT_EQ(done.wait_for(300ms), std::future_status::timeout);
    send_frame();
    rc_net::test::send_frames_until(rt, *pair.host.session, src,
                                    [&] { return done.wait_for(0ms) == std::future_status::ready; });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(pair.viewer.session->is_closed());
}
