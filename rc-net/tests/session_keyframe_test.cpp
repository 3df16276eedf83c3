// The host's video path under the viewer's requests: picture-loss
// indications, retransmission requests, and the pacing of its packets.
#include <atomic>
#include <mutex>
#include <vector>

#include "rc_net/rtp.hpp"
#include "ql_test/session_fixture.hpp"
#include "ql_test/session_taps.hpp"
#include "session_testing.hpp"

namespace rc_net::test {
namespace {

constexpr unsigned psfb = 206, fmt_pli = 1, fmt_fir = 4;

// A connected pair with video flowing (so the viewer knows the host's SSRC).
struct Streaming {
    Runtime rt;
    Pair p = connect_pair(rt);
    Vp8Source src;
    Streaming() {
        int frames = 0;
        send_frames_until(rt, *p.host.session, src, [&] {
            while (auto v = p.viewer.rx.try_recv()) frames += v->is<Incoming::Frame>();
            return frames >= 5;
        });
        if (frames < 5) throw std::runtime_error("no video");
        p.host.session->keyframe_requested->store(false);
    }
    void pump_frames(int n) {
        for (int i = 0; i < n; ++i) {
            auto f = src.next(p.host.session->keyframe_requested->exchange(false));
            (void)rt.run(p.host.session->send_video(f, 33ms));
            while (p.viewer.rx.try_recv()) {}
            std::this_thread::sleep_for(33ms);
        }
    }
};

TEST(KeyframeRequest, explicit_request_reaches_the_host_as_a_pli_from_ssrc_0_once_per_gate_window) {
    Streaming s;
    auto& host = *s.p.host.session;
    auto& viewer = *s.p.viewer.session;
    FeedbackTap fb(host);

    auto first = s.rt.run(viewer.request_keyframe());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(*first);
    auto second = s.rt.run(viewer.request_keyframe());
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "inside the 500 ms window";

    ASSERT_TRUE(eventually([&] { return host.stats().pli_received >= 1; }, 3s));
    EXPECT_TRUE(host.keyframe_requested->load());
    // The tap sees the packet on its own thread, maybe after the counter.
    ASSERT_TRUE(eventually([&] { return !fb.of(psfb, fmt_pli).empty(); }, 3s));
    auto plis = fb.of(psfb, fmt_pli);
    ASSERT_EQ(plis.size(), 1u);
    EXPECT_EQ(plis[0].sender, 0u);
    EXPECT_NE(plis[0].media, 0u);
    EXPECT_EQ(viewer.stats().pli_sent, 1u);

    std::this_thread::sleep_for(550ms);
    auto third = s.rt.run(viewer.request_keyframe());
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
    EXPECT_TRUE(eventually([&] { return host.stats().pli_received == 2; }, 3s));
    auto hs = host.stats();
    EXPECT_EQ(hs.pkts + hs.lost + hs.gaps + hs.asm_dropped + hs.pli_sent, 0u) << "host counts only PLIs";
}

TEST(Retransmission, a_pause_between_whole_frames_asks_for_nothing_again) {
    // Screen video pauses whenever the screen stands still or an encode runs
    // long; nothing is missing, so nothing may be asked for again (each such
    // request is load on a link that may be full already).
    constexpr unsigned rtpfb = 205, fmt_nack = 1;
    Streaming s;
    FeedbackTap fb(*s.p.host.session);
    for (int round = 0; round < 4; ++round) {
        s.pump_frames(10);
        std::this_thread::sleep_for(400ms);
    }
    s.pump_frames(3);
    EXPECT_EQ(fb.of(rtpfb, fmt_nack).size(), 0u);
    EXPECT_EQ(s.p.viewer.session->stats().gaps, 0u);
}

// When each of the host's video packets leaves it.
class VideoSendTimes {
public:
    explicit VideoSendTimes(Session& host)
        : tap_(host, [this](std::span<const uint8_t> pkt) {
              auto v = parse_rtp(pkt);
              if (v && v->payload_type == 96) {
                  std::lock_guard lk(mu_);
                  at_.push_back(std::chrono::steady_clock::now());
              }
              return true;
          }) {}
    std::size_t count() {
        std::lock_guard lk(mu_);
        return at_.size();
    }
    // From the first packet to the last.
    std::chrono::steady_clock::duration span() {
        std::lock_guard lk(mu_);
        return at_.empty() ? std::chrono::steady_clock::duration{} : at_.back() - at_.front();
    }

private:
    std::mutex mu_;
    std::vector<std::chrono::steady_clock::time_point> at_;
    RtpTap tap_;  // last: it goes first, before what it writes to
};

TEST(VideoPacing, a_paced_frame_leaves_spread_out_and_whole) {
    // At 100 kbps a packet of 1200 bytes takes 96 ms: the second packet of a
    // keyframe leaves that much after the first, and any rest of the frame
    // follows faster (a frame is paced for at most 250 ms).
    Streaming s;
    auto& host = *s.p.host.session;
    VideoSendTimes sent(host);
    const auto frame = s.src.next(true);
    ASSERT_GT(frame.size(), 1300u) << "the keyframe must take more than one packet";
    host.set_video_pace(100);
    ASSERT_TRUE(s.rt.run(host.send_video(frame, 33ms)));
    ASSERT_TRUE(eventually([&] { return sent.count() >= 2; }, 5s));
    std::this_thread::sleep_for(300ms);  // the rest of the frame, if any
    EXPECT_GE(sent.span(), 90ms);
    EXPECT_LT(sent.span(), 2s) << "held far past the limit";
    host.set_video_pace(0);
}

TEST(VideoPacing, frames_pushed_faster_than_the_pace_wait_no_longer_than_the_hold) {
    // Twenty keyframes at once at 100 kbps: each waits in front of the pacer
    // while the one before it is held, and that wait counts against its own
    // hold, so all are gone about two holds (500 ms) after the first, the
    // last of them at once. Counted from each frame's first packet instead,
    // each would wait anew: seconds.
    Streaming s;
    auto& host = *s.p.host.session;
    VideoSendTimes sent(host);
    constexpr int frames = 20;
    std::vector<std::vector<uint8_t>> keyframes;
    for (int i = 0; i < frames; ++i) keyframes.push_back(s.src.next(true));
    std::size_t packets = 0;
    for (const auto& f : keyframes) packets += f.size() / 1200;  // at least this many
    host.set_video_pace(100);
    for (const auto& f : keyframes) ASSERT_TRUE(s.rt.run(host.send_video(f, 33ms)));
    ASSERT_TRUE(eventually([&] { return sent.count() >= packets; }, 10s));
    std::this_thread::sleep_for(1500ms);  // the rest, however slowly it comes
    EXPECT_LT(sent.span(), 1000ms);
    host.set_video_pace(0);
}

TEST(KeyframeRequest, full_intra_request_is_ignored) {
    Streaming s;
    auto& host = *s.p.host.session;
    FeedbackTap fb(host);
    // RFC 5104 FIR: sender SSRC, media SSRC 0, FCI (SSRC, seq nr, reserved).
    const uint8_t fir[20] = {0x84, psfb, 0, 4, 0, 0, 0, 9, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 1, 0, 0, 0};
    // A push racing rtpsession's own RTCP on that pad can be refused; retry.
    ASSERT_TRUE(eventually([&] { return detail::SessionAccess::push_rtcp(*s.p.viewer.session, fir).has_value(); }, 2s));
    ASSERT_TRUE(eventually([&] { return !fb.of(psfb, fmt_fir).empty(); }, 3s)) << "FIR did not arrive";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host.stats().pli_received, 0u);
    EXPECT_FALSE(host.keyframe_requested->load());
}

TEST(KeyframeRequest, unhealed_gap_sends_a_pli_and_note_raises_the_flag) {
    Streaming s;
    auto& host = *s.p.host.session;
    auto& viewer = *s.p.viewer.session;
    std::atomic<int> dropped{0};
    {
        // Drop one media packet and every retransmission, so the gap never heals.
        std::atomic<bool> armed{true};
        RtpTap tap(host, [&](std::span<const uint8_t> pkt) {
            auto v = parse_rtp(pkt);
            if (!v) return true;
            if (v->payload_type != 96) {
                ++dropped;
                return false;
            }
            if (armed.exchange(false)) {
                ++dropped;
                return false;
            }
            return true;
        });
        s.pump_frames(20);
    }
    EXPECT_GE(dropped.load(), 1);
    auto vs = viewer.stats();
    EXPECT_EQ(vs.gaps, 1u);
    EXPECT_GE(vs.lost, 1u);
    EXPECT_GE(vs.pli_sent, 1u);
    EXPECT_TRUE(eventually([&] { return host.stats().pli_received >= 1; }, 3s));

    host.keyframe_requested->store(false);
    for (int i = 0; i < 3; ++i) host.note_keyframe_request();
    EXPECT_TRUE(host.keyframe_requested->exchange(false));
    EXPECT_FALSE(host.keyframe_requested->exchange(false)) << "any number of requests give one keyframe";
}

// Frames the host hands over while the link is down never reach the viewer,
// so the deltas after them would reference pictures it does not have.
TEST(VideoSend, after_a_spell_without_the_link_the_picture_resumes_at_a_keyframe) {
    Streaming s;
    auto& host = *s.p.host.session;
    detail::SessionAccess::set_link_up(host, false);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.rt.run(host.send_video(s.src.next(), 33ms)));
    EXPECT_TRUE(host.keyframe_requested->exchange(false)) << "frames held back raised no keyframe request";
    detail::SessionAccess::set_link_up(host, true);

    const auto delta = s.src.next();
    ASSERT_TRUE(s.rt.run(host.send_video(delta, 33ms)));
    EXPECT_TRUE(host.keyframe_requested->exchange(false));
    const auto key = s.src.next(true);
    ASSERT_TRUE(s.rt.run(host.send_video(key, 33ms)));
    // Frames from before the spell may still be on their way; after it, the
    // keyframe is the first to arrive.
    bool saw_key = false, saw_delta = false;
    ASSERT_TRUE(eventually(
        [&] {
            while (auto v = s.p.viewer.rx.try_recv()) {
                if (auto* f = v->get_if<Incoming::Frame>()) {
                    saw_delta = saw_delta || (f->bytes == delta && !saw_key);
                    saw_key = saw_key || f->bytes == key;
                }
            }
            return saw_key;
        },
        15s))
        << "the keyframe never arrived";
    EXPECT_FALSE(saw_delta) << "a delta frame went out before the keyframe that it needs";

    ASSERT_TRUE(s.rt.run(host.close()));
    auto after = s.rt.run(host.send_video(s.src.next(true), 33ms));
    ASSERT_FALSE(after) << "a closed session took a frame";
    EXPECT_EQ(after.error().message, "session closed");
}

}  // namespace
}  // namespace rc_net::test
