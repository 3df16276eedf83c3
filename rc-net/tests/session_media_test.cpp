// What the host's media carries: transport-wide feedback records, the
// playout-delay stamp, and the relay-only ICE setting.
#include <cstdlib>
#include <map>

#include "rc_net/playout.hpp"
#include "rc_net/rtp.hpp"
#include "ql_test/session_fixture.hpp"
#include "ql_test/session_taps.hpp"

namespace rc_net::test {
namespace {

class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(CongestionFeedback, host_sink_fills_with_consistent_records) {
    Runtime rt;
    auto p = connect_pair(rt);
    Vp8Source src;
    int frames = 0;
    send_frames_until(rt, *p.host.session, src, [&] {
        while (auto v = p.viewer.rx.try_recv()) frames += v->is<Incoming::Frame>();
        return frames >= 40;
    });
    ASSERT_TRUE(eventually([&] { return p.host.session->sink->total_seen() >= 40; }, 5s));
    auto recs = p.host.session->sink->drain();
    ASSERT_FALSE(recs.empty());
    EXPECT_TRUE(p.host.session->sink->drain().empty()) << "drain empties the sink";

    std::map<uint64_t, cc::PacketFeedback> by_seq;
    for (const auto& r : recs) by_seq[r.ext_seq] = r;
    int received = 0, pairs = 0, far_off = 0;
    const cc::PacketFeedback* prev = nullptr;
    for (const auto& [seq, r] : by_seq) {
        EXPECT_GT(r.size, 12u);
        received += r.received;
        if (prev && prev->received && r.received && seq == prev->ext_seq + 1) {
            EXPECT_GE(r.send_us, prev->send_us) << seq;
            // One machine: arrival spacing follows send spacing within a few ms,
            // but for pairs that a busy scheduler held back (up to a sixth seen
            // on a loaded machine). Wrong units or garbage put most pairs
            // between two frames far off.
            auto send_gap = static_cast<int64_t>(r.send_us - prev->send_us);
            auto arrival_gap = r.arrival_us - prev->arrival_us;
            ++pairs;
            far_off += std::abs(arrival_gap - send_gap) > 20000;
        }
        prev = &r;
    }
    EXPECT_LE(far_off * 4, pairs) << far_off << " of " << pairs << " pairs arrived spaced unlike they were sent";
    EXPECT_GE(received, static_cast<int>(by_seq.size()) - 2) << "a clean link loses nothing";
    EXPECT_EQ(p.viewer.session->sink->total_seen(), 0u) << "the viewer sends no media";
}

struct PlayoutCase {
    const char* setting;  // nullptr: unset
    bool in_offer;
    std::array<uint8_t, 3> payload;
};

TEST(PlayoutDelay, offer_lists_and_packets_carry_the_extension_unless_off) {
    const PlayoutCase cases[] = {
        {nullptr, true, {0x00, 0x00, 0x1E}},
        {"50,200", true, {0x00, 0x50, 0x14}},
        {" OFF ", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        EnvVar env("RC_PLAYOUT_DELAY", c.setting);
        Runtime rt;
        auto offer = rt.run(Session::offer({}));
        ASSERT_TRUE(offer) << offer.error().message;
        EXPECT_EQ(offer->sdp.find(std::string(playout::uri)) != std::string::npos, c.in_offer);
        EXPECT_NE(offer->sdp.find(std::string(cc::twcc_uri)), std::string::npos);
        auto answer = rt.run(Session::answer(offer->sdp, {}));
        ASSERT_TRUE(answer);
        ASSERT_TRUE(rt.run(offer->session->set_answer(answer->sdp)));
        rt.run(offer->session->wait_open(), 15s);
        auto exts = video_extmaps_from_sdp(answer->sdp);
        uint8_t id = find_ext_id(exts, playout::uri);
        EXPECT_EQ(id != 0, c.in_offer);

        // The stamp goes in beside the transport-wide number, never in its place.
        const uint8_t twcc_id = find_ext_id(exts, cc::twcc_uri);
        ASSERT_NE(twcc_id, 0);
        std::mutex mu;
        std::vector<std::optional<std::vector<uint8_t>>> seen;
        int without_twcc = 0;
        {
            RtpTap tap(*offer->session, [&](std::span<const uint8_t> pkt) {
                auto v = parse_rtp(pkt);
                if (!v || v->payload_type != 96) return true;
                std::optional<std::vector<uint8_t>> ext;
                if (id)
                    if (auto e = find_header_ext(pkt, id)) ext.emplace(e->begin(), e->end());
                std::lock_guard lk(mu);
                seen.push_back(std::move(ext));
                without_twcc += !read_twcc_seq(pkt, twcc_id);
                return true;
            });
            Vp8Source src;
            for (int i = 0; i < 10; ++i) {
                auto f = src.next(i == 0);
                ASSERT_TRUE(rt.run(offer->session->send_video(f, 33ms)));
                std::this_thread::sleep_for(20ms);
            }
            // Each frame is a packet at least: the tap stays until it saw them.
            eventually([&] {
                std::lock_guard lk(mu);
                return seen.size() >= 10;
            });
        }
        std::lock_guard lk(mu);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(without_twcc, 0);
        for (const auto& e : seen) {
            if (c.in_offer) {
                ASSERT_TRUE(e);
                EXPECT_EQ(*e, std::vector<uint8_t>(c.payload.begin(), c.payload.end()));
            } else {
                EXPECT_FALSE(e);
            }
        }
    }
}

TEST(ForceRelay, only_exactly_1_or_true_turn_it_on) {
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false}, {"0", false}, {"TRUE", false}, {"yes", false},  {" 1", false},
        {"1 ", false},    {"", false},  {"1", true},     {"true", true},
    };
    for (auto [value, on] : cases) EXPECT_EQ(force_relay_on(value), on) << (value ? value : "(unset)");
}

TEST(ForceRelay, warns_by_the_kind_of_servers_and_relay_only_offers_no_candidates) {
    struct Case {
        std::vector<RtcIceServer> servers;
        const char* line;
    };
    const Case cases[] = {
        {{}, "[rc-net] RC_FORCE_RELAY set but no turn: server in ICE config — connection cannot succeed\n"},
        {{{{"stun:10.203.0.1:3478"}, "", ""}},
         "[rc-net] RC_FORCE_RELAY set but no turn: server in ICE config — connection cannot succeed\n"},
        // Schemes are case-insensitive: an upper-case TURN server is a TURN server.
        {{{{"TURN:10.203.0.1:3478"}, "u", "p"}}, "[rc-net] RC_FORCE_RELAY=1 — relay (TURN) candidates only\n"},
        {{{{"turns:10.203.0.1:5349"}, "u", "p"}}, "[rc-net] RC_FORCE_RELAY=1 — relay (TURN) candidates only\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        auto plan = plan_ice(c.servers, "true");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        ASSERT_TRUE(plan);
        EXPECT_TRUE(plan->relay_only);
    }
    testing::internal::CaptureStderr();
    auto plain = plan_ice({{{"stun:10.203.0.1:3478", "turn:10.203.0.1:3478?transport=udp"}, "us er", "p@ss:w"}}, "0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->relay_only);
    EXPECT_EQ(plain->stun_server, "stun://10.203.0.1:3478");
    ASSERT_EQ(plain->turn_servers.size(), 1u);
    EXPECT_EQ(plain->turn_servers[0], "turn://us%20er:p%40ss%3Aw@10.203.0.1:3478?transport=udp");

    // One mis-cased setting must not fail every offer.
    auto mixed = plan_ice({{{"STUN:10.203.0.1:3478", "Turn:10.203.0.1:3478", "TURNS:10.203.0.1:5349", "STUNS:x:1"},
                            "u",
                            "p"}},
                          "0");
    ASSERT_TRUE(mixed) << mixed.error().message;
    EXPECT_EQ(mixed->stun_server, "stun://10.203.0.1:3478");
    EXPECT_EQ(mixed->turn_servers,
              (std::vector<std::string>{"turn://u:p@10.203.0.1:3478", "turns://u:p@10.203.0.1:5349"}));
    EXPECT_FALSE(plan_ice({{{"TURNX:10.203.0.1:3478"}, "u", "p"}}, "0"));

    EnvVar env("RC_FORCE_RELAY", "1");
    Runtime rt;
    auto offer = rt.run(Session::offer({}));
    ASSERT_TRUE(offer) << offer.error().message;
    EXPECT_EQ(offer->sdp.find("a=candidate"), std::string::npos) << offer->sdp;
}

}  // namespace
}  // namespace rc_net::test
