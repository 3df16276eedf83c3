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

#include "ql_test/session_fixture.hpp"
#include "ql_test/support.hpp"
#include "viewer/decode_thread.hpp"
#include "viewer/frame_pump.hpp"
#include "viewer/link_task.hpp"

using namespace quorlink_desktop;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Lines = ql_test::LogLines;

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
    std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>(
        [this](std::string_view l) { lines.sink()(l); }, [tx = kf.tx] { tx.try_send(KeyframeWanted{}); });
    FrameChannelEnds frames = make_frame_channel(queue);
    std::shared_ptr<JpegFrameSlot> slot = std::make_shared<JpegFrameSlot>();
    Lines lines;
    std::thread thread;

    // Hands one frame over and waits until the thread has taken it.
    void feed(std::vector<std::uint8_t> f) {
        frames.tx.try_send(std::move(f));
        ASSERT_TRUE(rc_net::test::eventually([&] { return queue->counts().frames == 0; }));
    }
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
    rig.start(false);
    // One at a time: frames that wait behind each other would be skipped.
    for (int i = 0; i < 61; ++i) rig.feed(junk);
    rc_net::test::Vp8Source src(320, 240);
    rig.feed(src.next(true));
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

// A viewer that decodes slower than frames come: the backlog goes no further
// than its bound, what waits before a keyframe is not decoded, and the
// picture shown is the newest.
TEST(DecodeThread, behind_by_more_than_its_bound_it_skips_to_the_next_keyframe_and_asks_for_one) {
    DecodeRig rig;
    rc_net::test::Vp8Source big(320, 240), small(160, 96);
    // 35 frames of one stream, then a keyframe of a smaller one: decoding
    // a frame of the first after it would show the wrong picture.
    rig.frames.tx.try_send(big.next(true));
    for (int i = 1; i < 35; ++i) rig.frames.tx.try_send(big.next());
    rig.frames.tx.try_send(small.next(true));
    for (int i = 0; i < 4; ++i) rig.frames.tx.try_send(small.next());
    auto c = rig.queue->counts();
    EXPECT_EQ(c.peak_frames, 30u);
    EXPECT_EQ(c.frames, 5u);
    EXPECT_EQ(c.skipped, 35u);
    rig.start(true);
    ASSERT_TRUE(rc_net::test::eventually([&] { return rig.slot->stored_ms.load() != 0; }));
    rig.finish();

    EXPECT_EQ(rig.lines.starting("[viewer] decoder behind: "),
              (std::vector<std::string>{"[viewer] decoder behind: 31 frames skipped so far"}));
    EXPECT_TRUE(rig.lines.starting("[viewer] VP8 decode error").empty());
    EXPECT_EQ(rig.keyframe_requests(), 1);  // the broken chain's
    EXPECT_EQ(jpeg_size(take_frame(*rig.slot)).width, 160);
}

TEST(FrameQueue, a_keyframe_drops_what_waits_before_it) {
    rc_net::test::Vp8Source src(160, 96);
    std::vector<std::string> lines;
    int asks = 0;
    FrameQueue q([&](std::string_view l) { lines.emplace_back(l); }, [&] { ++asks; });
    auto k1 = src.next(true), d1 = src.next(), d2 = src.next(), k2 = src.next(true), d3 = src.next();
    for (auto* f : {&k1, &d1, &d2, &k2, &d3}) ASSERT_EQ(q.push(*f), rc_net::SendOutcome::sent);
    auto batch = q.take_all();
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0], k2);
    EXPECT_EQ(batch[1], d3);
    EXPECT_EQ(q.counts().skipped, 3u);
    EXPECT_EQ(asks, 0);  // nothing is missing
    EXPECT_EQ(lines, (std::vector<std::string>{"[viewer] decoder behind: 3 frames skipped so far"}));
}

TEST(FrameQueue, a_broken_chain_skips_deltas_until_a_keyframe_and_asks_again_while_none_comes) {
    rc_net::test::Vp8Source src(160, 96);
    std::vector<std::string> lines;
    int asks = 0;
    FrameQueue q([&](std::string_view l) { lines.emplace_back(l); }, [&] { ++asks; });
    auto key = src.next(true), delta = src.next();
    q.push(key);
    for (int i = 1; i < 30; ++i) q.push(delta);
    EXPECT_EQ(q.counts().frames, 30u);
    q.push(delta);  // the 31st: over the bound
    EXPECT_EQ(q.counts().frames, 0u);
    EXPECT_EQ(asks, 1);
    for (int i = 0; i < 150; ++i) q.push(delta);
    EXPECT_EQ(q.counts().frames, 0u);
    EXPECT_EQ(q.counts().skipped, 181u);
    EXPECT_EQ(asks, 1 + 150 / 30);
    EXPECT_EQ(lines, (std::vector<std::string>{"[viewer] decoder behind: 31 frames skipped so far",
                                               "[viewer] decoder behind: 150 frames skipped so far"}));
    q.push(key);
    q.push(delta);
    EXPECT_EQ(q.take_all().size(), 2u);
    EXPECT_EQ(asks, 6);
}

TEST(FrameQueue, holds_at_most_16_MiB_but_one_big_frame_passes_an_empty_queue) {
    int asks = 0;
    FrameQueue q({}, [&] { ++asks; });
    const std::vector<std::uint8_t> mib(1u << 20, 1);  // delta frames by their tag
    for (int i = 0; i < 16; ++i) q.push(mib);
    EXPECT_EQ(q.counts().frames, 16u);
    q.push(mib);
    EXPECT_EQ(q.counts().frames, 0u);
    EXPECT_EQ(asks, 1);
    FrameQueue alone;
    alone.push(std::vector<std::uint8_t>(17u << 20, 1));
    EXPECT_EQ(alone.counts().frames, 1u);
}

TEST(FrameQueue, tells_keyframes_by_their_tag_and_start_code) {
    rc_net::test::Vp8Source src(160, 96);
    auto key = src.next(true), delta = src.next();
    EXPECT_TRUE(is_vp8_keyframe(key));
    EXPECT_FALSE(is_vp8_keyframe(delta));
    EXPECT_FALSE(is_vp8_keyframe(std::vector<std::uint8_t>(24, 0)));  // a key tag, no start code
    EXPECT_FALSE(is_vp8_keyframe(std::vector<std::uint8_t>(key.begin(), key.begin() + 9)));
}

TEST(FrameQueue, ends_like_a_channel) {
    rc_net::test::Vp8Source src(160, 96);
    {
        auto [tx, rx] = make_frame_channel();
        tx.try_send(src.next(true));
        tx.reset();
        EXPECT_EQ(rx.take_all().size(), 1u);  // what waits still arrives
        EXPECT_TRUE(rx.take_all().empty());   // then the end, without waiting
        EXPECT_TRUE(rx.ended());
    }
    {
        auto [tx, rx] = make_frame_channel();
        rx.close();
        EXPECT_EQ(tx.try_send(src.next()), rc_net::SendOutcome::closed);
    }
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
    int vfr = 0;
    rc_net::test::eventually([&] {
        while (frame_rx.try_recv()) ++forwarded;
        vfr = 0;
        for (const auto& l : lines.starting("[diag1s] viewer rtp=")) vfr += std::stoi(l.substr(l.find("vfr=") + 4));
        return vfr == forwarded;
    }, 10s, 50ms);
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
