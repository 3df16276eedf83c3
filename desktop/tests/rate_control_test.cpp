// The host's two rate controllers as pure logic on a hand-driven clock: the
// delay-based one fed with hand-built transport-wide feedback, the loss-based
// one with hand-built viewer reports, and their lines and reports byte for
// byte. The last tests wire them into the encode stage and loop (real VP8,
// no network).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/capture_loop.hpp"
#include "host/rate/gcc.hpp"
#include "host/rate/loss_rate.hpp"
#include "host/rate/rate_control.hpp"
#include "ql_test/support.hpp"

namespace qh = quorlink_desktop::host;
namespace gcc = quorlink_desktop::gcc;
using quorlink_desktop::ViewerReport;
using rc_net::cc::PacketFeedback;
using namespace std::chrono_literals;

namespace {

using ql_test::LogLines;

std::vector<std::string> drain(rc_net::Receiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto t = rx.try_recv()) out.push_back(std::move(*t));
    return out;
}

// One frame's packets of 1200 bytes as the feedback reports them: sent 100 us
// apart from `send_us`, each arriving `delay_us` after it was sent.
void append_frame(std::vector<PacketFeedback>& out, std::uint64_t& seq, std::uint64_t send_us, std::int64_t delay_us,
                  int packets) {
    for (int p = 0; p < packets; ++p) {
        PacketFeedback r;
        r.ext_seq = seq++;
        r.send_us = send_us + static_cast<std::uint64_t>(p) * 100;
        r.arrival_us = static_cast<std::int64_t>(r.send_us) + delay_us;
        r.size = 1200;
        r.received = true;
        out.push_back(r);
    }
}

// 100 ms of video as the feedback reports it: 10 frames of 3 packets (or
// `packets`) of 1200 bytes (2880 kbps). Each frame's one-way delay is `ramp_us` longer than
// the previous one's; packets whose sequence number is a multiple of
// `lose_every` are reported lost.
struct Flow {
    std::uint64_t seq = 0;
    std::uint64_t send_us = 0;
    std::int64_t delay_us = 40'000;

    std::vector<PacketFeedback> next(std::int64_t ramp_us = 0, std::uint64_t lose_every = 0, int packets = 3) {
        std::vector<PacketFeedback> out;
        for (int f = 0; f < 10; ++f) {
            delay_us += ramp_us;
            append_frame(out, seq, send_us, delay_us, packets);
            send_us += 10'000;
        }
        for (auto& r : out) r.received = !(lose_every && r.ext_seq % lose_every == 0);
        return out;
    }
};

// The delay-based controller ticked every 100 ms.
struct GccRig {
    gcc::DelayController c;
    Flow flow;
    std::uint64_t ms = 0;
    std::uint32_t cap = 12000;

    gcc::Decision tick(std::vector<PacketFeedback> records) {
        ms += 100;
        return c.decide(ms, std::move(records), cap);
    }
    gcc::Decision flat(int n = 1) {
        gcc::Decision d;
        for (int i = 0; i < n; ++i) d = tick(flow.next());
        return d;
    }
};

}  // namespace

// --- caps and settings ---

TEST(RateCaps, relay_cap_and_caps_by_controller_and_height) {
    for (std::optional<std::string> v : {std::optional<std::string>("0"), std::optional<std::string>("-5"),
                                         std::optional<std::string>("abc"), std::optional<std::string>()}) {
        ql_test::ScopedEnv env("RC_RELAY_CAP", v);
        EXPECT_EQ(qh::relay_cap_kbps(), 5000) << v.value_or("unset");
    }
    ql_test::ScopedEnv env("RC_RELAY_CAP", " 300 ");
    EXPECT_EQ(qh::relay_cap_kbps(), 300);
    EXPECT_EQ(qh::delay_cap_kbps({1920, 1080}, true), 300u);
    EXPECT_EQ(qh::delay_cap_kbps({1920, 1080}, false), 12000u);
    EXPECT_EQ(qh::delay_cap_kbps({2560, 1440}, false), 18000u);

    // The loss-based cap ignores the link and goes by capture height.
    EXPECT_EQ(qh::loss_cap_kbps({2560, 1440}, 720), 6000u);
    EXPECT_EQ(qh::loss_cap_kbps({2560, 1440}, 1440), 18000u);
    EXPECT_EQ(qh::loss_cap_kbps({2560, 1440}, 1080), 12000u);
    EXPECT_EQ(qh::loss_cap_kbps({1280, 720}, 1080), 6000u);
}

TEST(RateReports, one_decimal_numbers_round_halves_away_and_keep_a_fraction) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double x;
        const char* json;
    } rows[] = {
        {30, "30.0"},     {0, "0.0"},          {4.25, "4.3"},  {-4.25, "-4.3"}, {0.05, "0.1"},
        {1.0 / 3, "0.3"}, {1234.56, "1234.6"}, {29.96, "30.0"}, {std::nan(""), "null"}, {inf, "null"},
        {-inf, "null"},
    };
    for (auto& r : rows) EXPECT_EQ(qh::json_one_decimal(r.x), r.json) << r.x;
}

// --- the delay-based controller ---

TEST(GccDecisions, without_feedback_it_holds_the_clamped_start_rate_as_unchanged) {
    GccRig rig;
    auto d = rig.tick({});
    EXPECT_EQ(d.reason, "no-feedback");
    EXPECT_EQ(d.rate_kbps, 2500);
    EXPECT_FALSE(d.changed);
    EXPECT_TRUE(d.refine_allowed);

    // A relay cap of 300: the controller stays at its floor of 600.
    rig.cap = 300;
    d = rig.tick({});
    EXPECT_EQ(d.rate_kbps, 600);
    EXPECT_FALSE(d.changed);
    EXPECT_EQ(qh::encoder_target_kbps(static_cast<std::uint32_t>(d.rate_kbps), rig.cap), 300u);
}

TEST(GccDecisions, feedback_that_stops_is_no_feedback_for_two_seconds_then_stale) {
    GccRig rig;
    auto first = rig.flat();
    ASSERT_TRUE(first.changed);
    std::vector<std::string_view> reasons;
    for (int i = 0; i < 21; ++i) {
        auto d = rig.tick({});
        EXPECT_EQ(d.rate_kbps, first.rate_kbps);
        EXPECT_FALSE(d.changed);
        reasons.push_back(d.reason);
    }
    // Last feedback at 100 ms: 2000 ms later still "no-feedback", then "stale".
    EXPECT_EQ(reasons[19], "no-feedback");
    EXPECT_EQ(reasons[20], "stale");
}

TEST(GccDecisions, steady_delay_increases_multiplicatively_up_to_the_measured_rate) {
    GccRig rig;
    auto d = rig.flat();
    EXPECT_EQ(d.reason, "increase-mult");
    EXPECT_EQ(d.rate_kbps, 2519);  // 2500 * 1.08^0.1, the first decision's dt
    EXPECT_TRUE(d.changed);
    std::int32_t prev = d.rate_kbps;
    for (int i = 0; i < 120; ++i) {
        d = rig.flat();
        EXPECT_EQ(d.reason, "increase-mult");
        EXPECT_GE(d.rate_kbps, prev);
        prev = d.rate_kbps;
    }
    EXPECT_EQ(rig.c.usage(), gcc::Usage::Normal);
    EXPECT_NEAR(rig.c.incoming_kbps(), 2880, 0.01);
    // Limited to 1.5 * incoming + 100.
    EXPECT_EQ(d.rate_kbps, 4420);
    EXPECT_FALSE(d.changed);
}

TEST(GccDecisions, growing_delay_cuts_once_to_85_percent_of_incoming_then_holds_then_climbs_back_and_adds_linearly) {
    GccRig rig;
    rig.flat(20);  // the incoming average settles at 2880
    std::vector<gcc::Decision> ramp;
    for (int i = 0; i < 8; ++i) ramp.push_back(rig.tick(rig.flow.next(3000)));
    auto cut = std::find_if(ramp.begin(), ramp.end(), [](auto& d) { return d.reason == "overuse"; });
    ASSERT_NE(cut, ramp.end());
    ASSERT_TRUE(rig.c.capacity());
    const double incoming_at_cut = rig.c.capacity()->mean;  // the capacity estimate starts at it
    EXPECT_NEAR(incoming_at_cut, 2880, 5);
    EXPECT_EQ(cut->rate_kbps, static_cast<std::int32_t>(0.85 * incoming_at_cut));
    EXPECT_TRUE(cut->changed);
    EXPECT_FALSE(cut->refine_allowed);
    for (auto d = cut + 1; d != ramp.end(); ++d) {
        EXPECT_EQ(d->reason, "hold");
        EXPECT_EQ(d->rate_kbps, cut->rate_kbps);
        EXPECT_FALSE(d->changed);
    }

    // Flat again: once the trend falls back, the rate climbs by 8 % a second
    // back into the capacity estimate's band (three deviations, at least
    // 3 * sqrt(0.4 * mean) kbps: 102 below 2880), then it is additive, about
    // one packet per response time (200 ms): at ~2800 kbps a frame is 10
    // packets of ~1160 bytes, 46 kbps/s.
    gcc::Decision d;
    std::int32_t before = cut->rate_kbps;
    int climbs = 0;
    for (int i = 0; i < 40 && d.reason != "increase-additive"; ++i) {
        d = rig.flat();
        if (d.reason != "increase-mult") continue;  // the trend still falling back
        ++climbs;
        before = d.rate_kbps;
    }
    ASSERT_EQ(d.reason, "increase-additive");
    EXPECT_GT(climbs, 0);
    EXPECT_GE(before, incoming_at_cut - 3 * std::sqrt(0.4 * incoming_at_cut));
    EXPECT_LT(cut->rate_kbps, incoming_at_cut - 3 * std::sqrt(0.4 * incoming_at_cut));
    auto next = rig.flat();
    EXPECT_EQ(next.reason, "increase-additive");
    EXPECT_EQ(next.rate_kbps, d.rate_kbps + 4);
}

TEST(GccDecisions, an_overuse_that_goes_on_while_less_arrives_backs_off_again_from_what_arrives) {
    // The link narrows: the delay grows on after the first back-off, and a
    // third less arrives. Holding the rate would leave the queue to fill.
    GccRig rig;
    rig.flat(20);
    gcc::Decision first;
    for (int i = 0; i < 8 && first.reason != "overuse"; ++i) first = rig.tick(rig.flow.next(3000));
    ASSERT_EQ(first.reason, "overuse");
    std::vector<std::pair<gcc::Decision, double>> after;  // with the incoming rate it saw
    for (int i = 0; i < 10; ++i) {
        auto d = rig.tick(rig.flow.next(3000, 0, 2));
        after.emplace_back(d, rig.c.incoming_kbps());
    }
    auto again = std::find_if(after.begin(), after.end(), [](auto& p) { return p.first.reason == "overuse"; });
    ASSERT_NE(again, after.end()) << "held while the queue grew";
    EXPECT_GT(again - after.begin(), 0) << "backed off again before its first back-off could show";
    EXPECT_LT(again->second, first.rate_kbps);
    EXPECT_EQ(again->first.rate_kbps, static_cast<std::int32_t>(0.85 * again->second));
    for (auto d = after.begin(); d != again; ++d) EXPECT_EQ(d->first.reason, "hold");
}

TEST(GccDecisions, shrinking_delay_is_underuse_and_holds_the_rate) {
    GccRig rig;
    auto before = rig.flat(3);
    gcc::Decision d;
    for (int i = 0; i < 4 && d.reason != "underuse"; ++i) d = rig.tick(rig.flow.next(-3000));
    ASSERT_EQ(d.reason, "underuse");
    EXPECT_EQ(rig.c.usage(), gcc::Usage::Underuse);
    EXPECT_LE(d.rate_kbps - before.rate_kbps, 60);  // at most the increases before the verdict
    EXPECT_FALSE(d.changed);
    EXPECT_FALSE(d.refine_allowed);
}

TEST(GccDecisions, heavy_loss_cuts_then_holds_down_for_three_seconds) {
    GccRig rig;
    // 8 of 30 lost: loss = 0.7 * 8/30; the cut is min(1 - loss/2, 0.85) of
    // the increase it replaces (2519).
    auto cut = rig.tick(rig.flow.next(0, 4));
    EXPECT_EQ(cut.reason, "loss");
    EXPECT_EQ(cut.rate_kbps, 2141);
    EXPECT_TRUE(cut.changed);
    EXPECT_FALSE(cut.refine_allowed);

    // Clean windows: loss falls below 0.1, and for 3000 ms the rate holds.
    for (int i = 1; i < 30; ++i) {
        auto d = rig.flat();
        EXPECT_EQ(d.reason, "loss-holddown") << "at +" << i * 100 << " ms";
        EXPECT_EQ(d.rate_kbps, cut.rate_kbps);
        EXPECT_FALSE(d.changed);
    }
    auto after = rig.flat();
    EXPECT_TRUE(after.reason.starts_with("increase")) << after.reason;
    EXPECT_GT(after.rate_kbps, cut.rate_kbps);
}

TEST(GccDecisions, light_loss_turns_an_increase_into_a_hold) {
    GccRig rig;
    auto before = rig.flat(3);
    // One of 30 lost: loss 0.7/30, above 2 % and below 10 %.
    auto d = rig.tick(rig.flow.next(0, 30));
    EXPECT_EQ(d.reason, "loss-hold");
    EXPECT_EQ(d.rate_kbps, before.rate_kbps);
    EXPECT_FALSE(d.changed);
    EXPECT_FALSE(d.refine_allowed);
}

TEST(GccDecisions, delay_history_ignores_backward_arrivals_and_jumps_of_seconds) {
    GccRig rig;
    auto records = rig.flow.next();
    for (int p = 0; p < 3; ++p) {
        records[15 + p].arrival_us -= 500'000;   // frame 5 arrives before frame 4
        records[21 + p].arrival_us += 2'500'000;  // frame 7 is 2.5 s late
    }
    rig.tick(records);
    // 10 frames close 9 groups, 8 of them after another. Out: frame 5 (runs
    // backwards), frame 7 (a jump of seconds) and frame 8 (backwards after it).
    EXPECT_EQ(rig.c.history_size(), 5u);
}

TEST(GccDecisions, adoption_sets_the_clamped_rate_and_feeds_the_capacity) {
    GccRig rig;
    EXPECT_EQ(rig.c.adopt(8500.7, 10000, 6000), 6000);
    EXPECT_EQ(rig.c.current_rate(), 6000);
    ASSERT_TRUE(rig.c.capacity());
    EXPECT_EQ(rig.c.capacity()->mean, 10000);
    EXPECT_EQ(rig.c.adopt(500, 400, 300), 600);
}

// --- the delay-based controller over a modelled bottleneck ---

namespace {

// A tail-drop bottleneck (as tbf is) between a sender of VP8-like frames and
// the feedback: packets queue behind each other at `cap_kbps`, a packet that
// finds more than `queue_limit_ms` of backlog is dropped, and every 100 ms
// the controller gets the records of the packets that arrived by then.
struct Bottleneck {
    double cap_kbps;
    double queue_limit_ms = 300;
    std::int64_t propagation_us = 20'000;
    std::uint64_t seq = 0;
    double link_free_us = 0;  // when the link has sent all it holds
    std::uint64_t sent_bytes = 0, arrived_bytes = 0, dropped = 0, packets = 0;
    std::uint32_t rng = 12345;
    std::vector<PacketFeedback> in_flight;

    double jitter() {  // 0.7 .. 1.3
        rng = rng * 1103515245u + 12345u;
        return 0.7 + 0.6 * static_cast<double>((rng >> 8) & 0xffff) / 65535.0;
    }

    // One frame of `bytes` sent at `at_us`, in packets of at most 1200.
    void send_frame(std::uint64_t at_us, std::uint64_t bytes) {
        std::uint64_t n = std::max<std::uint64_t>(1, (bytes + 1199) / 1200);
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto size = static_cast<std::uint32_t>(bytes / n + 12);
            const double send_us = static_cast<double>(at_us + i * 20);
            PacketFeedback r;
            r.ext_seq = seq++;
            r.send_us = static_cast<std::uint64_t>(send_us);
            r.size = size;
            ++packets;
            sent_bytes += size;
            const double backlog_ms = std::max(0.0, link_free_us - send_us) / 1000.0;
            if (backlog_ms > queue_limit_ms) {
                ++dropped;
                r.received = false;
                r.arrival_us = static_cast<std::int64_t>(send_us);  // when it is known lost
            } else {
                link_free_us = std::max(link_free_us, send_us) + size * 8.0 * 1000.0 / cap_kbps;
                r.received = true;
                r.arrival_us = static_cast<std::int64_t>(link_free_us) + propagation_us;
                arrived_bytes += size;
            }
            in_flight.push_back(r);
        }
    }
    // The records the receiver has reported by `now_us` (a lost packet is
    // reported with the packets after it).
    std::vector<PacketFeedback> feedback(std::uint64_t now_us) {
        std::vector<PacketFeedback> out, keep;
        std::int64_t newest_reported = -1;
        for (auto& r : in_flight)
            if (r.received && r.arrival_us + propagation_us <= static_cast<std::int64_t>(now_us))
                newest_reported = std::max<std::int64_t>(newest_reported, static_cast<std::int64_t>(r.ext_seq));
        for (auto& r : in_flight) {
            const bool known = r.received ? r.arrival_us + propagation_us <= static_cast<std::int64_t>(now_us)
                                          : static_cast<std::int64_t>(r.ext_seq) < newest_reported;
            (known ? out : keep).push_back(r);
        }
        in_flight = std::move(keep);
        return out;
    }
};

// The sender and the controller on one clock: frames at 30/s (15/s below
// 1500 kbps, as the loop's divisor does), a decision every 100 ms. With a
// rate function the sender follows it (open loop); without, the controller.
struct LinkRun {
    gcc::DelayController c;
    Bottleneck link;
    std::uint32_t cap = 12000;
    std::uint64_t us = 0;
    std::uint64_t next_frame_us = 0;
    std::vector<std::pair<std::uint64_t, gcc::Decision>> decisions;  // (ms, decision)
    std::vector<std::pair<std::uint64_t, double>> rates;              // (ms, kbps sent at)

    explicit LinkRun(double cap_kbps) : link{cap_kbps} {}

    template <class RateAt>
    void run_until(std::uint64_t end_ms, RateAt rate_at) {
        for (; us < end_ms * 1000; us += 1000) {
            if (us >= next_frame_us) {
                const double kbps = rate_at(us / 1000);
                const std::uint64_t interval_us = kbps < 1500 ? 66'666 : 33'333;
                const double bytes = kbps * 1000.0 / 8.0 * static_cast<double>(interval_us) / 1e6 * link.jitter();
                link.send_frame(us, static_cast<std::uint64_t>(bytes));
                next_frame_us = us + interval_us;
            }
            if (us % 100'000 == 0 && us > 0) {
                auto d = c.decide(us / 1000, link.feedback(us), cap);
                decisions.emplace_back(us / 1000, d);
                rates.emplace_back(us / 1000, rate_at(us / 1000));
            }
        }
    }
    void closed_loop(std::uint64_t end_ms) {
        run_until(end_ms, [this](std::uint64_t) { return static_cast<double>(c.current_rate()); });
    }
    std::optional<std::uint64_t> first(std::string_view reason, std::uint64_t from_ms) const {
        for (auto& [ms, d] : decisions)
            if (ms >= from_ms && d.reason == reason) return ms;
        return std::nullopt;
    }
    std::size_t count(std::string_view reason, std::uint64_t from_ms = 0) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            decisions, [&](auto& p) { return p.first >= from_ms && p.second.reason == reason; }));
    }
};

}  // namespace

TEST(GccOverBottleneck, a_growing_queue_reads_as_overuse_within_about_half_a_second) {
    // The verdict's time includes the feedback's way back and the 100 ms
    // between decisions; below 1500 kbps the frames, hence the delay
    // samples, come at half the rate.
    struct Row {
        double cap;
        std::uint64_t within_ms;
    } rows[] = {{1000, 900}, {2000, 600}, {5000, 600}};
    for (auto [cap, within_ms] : rows) {
        SCOPED_TRACE(cap);
        LinkRun run(cap);
        // 80 % of the link for 6 s, then 20 % over it: the queue grows by
        // 200 ms a second and would overflow 300 ms in 1.5 s.
        auto rate = [cap](std::uint64_t ms) { return ms < 6000 ? 0.8 * cap : 1.2 * cap; };
        run.run_until(6000, rate);
        EXPECT_EQ(run.count("overuse") + run.count("loss"), 0u) << "a verdict before the queue grew";
        std::optional<std::uint64_t> at;
        for (std::uint64_t end = 6100; end <= 9000 && !at; end += 100) {
            run.run_until(end, rate);
            at = run.first("overuse", 6000);
        }
        ASSERT_TRUE(at) << "no overuse verdict";
        std::printf("[sim] %.0f kbps: overuse read %llu ms after the queue began to grow\n", cap,
                    static_cast<unsigned long long>(*at - 6000));
        EXPECT_LE(*at - 6000, within_ms);
        EXPECT_EQ(run.link.dropped, 0u) << "the queue overflowed before the verdict";
    }
}

TEST(GccOverBottleneck, a_steady_link_just_under_its_cap_settles_without_a_cut) {
    for (double cap : {1000.0, 2000.0, 5000.0}) {
        SCOPED_TRACE(cap);
        LinkRun run(cap);
        // Frame sizes swing by 30 % either way around 90 % of the link.
        run.run_until(30'000, [cap](std::uint64_t) { return 0.9 * cap; });
        EXPECT_EQ(run.count("overuse"), 0u);
        EXPECT_EQ(run.count("loss"), 0u);
        EXPECT_EQ(run.link.dropped, 0u);
    }
}

TEST(GccOverBottleneck, one_loss_burst_gives_one_cut) {
    // At 800 kbps a loss window of 20 records spans a few decisions, and a
    // burst of 60 % keeps the smoothed figure above 10 % for two refreshes.
    LinkRun run(20000);
    auto rate = [](std::uint64_t) { return 800.0; };
    run.run_until(3000, rate);
    auto records = run.link.feedback(run.us);
    for (std::size_t i = 0; i + 2 < records.size(); i += 5)
        records[i].received = records[i + 1].received = records[i + 2].received = false;
    run.decisions.emplace_back(run.us / 1000, run.c.decide(run.us / 1000, records, run.cap));
    run.us += 1000;
    run.run_until(8000, rate);
    EXPECT_EQ(run.count("loss"), 1u);
    EXPECT_GT(run.c.current_rate(), 700) << "cut more than once";
}

TEST(GccOverBottleneck, driven_by_the_controller_the_link_stays_full_with_a_short_queue) {
    struct Row {
        double cap;
        double min_use;  // delivered / cap over the last 20 s
    } rows[] = {{1000, 0.8}, {2000, 0.8}, {5000, 0.8}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.cap);
        LinkRun run(r.cap);
        run.closed_loop(20'000);
        const auto arrived = run.link.arrived_bytes;
        const auto dropped = run.link.dropped, packets = run.link.packets;
        run.closed_loop(40'000);
        const double use = static_cast<double>(run.link.arrived_bytes - arrived) * 8.0 / 20.0 / 1000.0 / r.cap;
        EXPECT_GE(use, r.min_use);
        EXPECT_LE(run.link.dropped - dropped, (run.link.packets - packets) / 100) << "more than 1 % tail drops";
        std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
        for (auto& [ms, d] : run.decisions)
            if (ms >= 20'000) lowest = std::min(lowest, d.rate_kbps);
        EXPECT_GE(lowest, static_cast<std::int32_t>(0.6 * r.cap)) << "a ratchet down";
        std::printf("[sim] %.0f kbps: delivered %.0f %%, drops %llu of %llu, lowest rate %d\n", r.cap, 100 * use,
                    static_cast<unsigned long long>(run.link.dropped - dropped),
                    static_cast<unsigned long long>(run.link.packets - packets), lowest);
    }
}

TEST(GccOverBottleneck, a_link_that_halves_is_followed_below_its_new_cap_within_a_second) {
    LinkRun run(2000);
    run.closed_loop(20'000);
    run.link.cap_kbps = 1000;
    const auto dropped = run.link.dropped, packets = run.link.packets;
    std::optional<std::uint64_t> below;
    for (std::uint64_t end = 20'100; end <= 25'000 && !below; end += 100) {
        run.closed_loop(end);
        if (run.c.current_rate() < 1000) below = end;
    }
    ASSERT_TRUE(below) << "still above the new cap after 5 s";
    std::printf("[sim] 2000 -> 1000 kbps: below the new cap after %llu ms, %llu drops of %llu\n",
                static_cast<unsigned long long>(*below - 20'000),
                static_cast<unsigned long long>(run.link.dropped - dropped),
                static_cast<unsigned long long>(run.link.packets - packets));
    EXPECT_LE(*below - 20'000, 1000u);
}

TEST(GccOverBottleneck, a_back_off_is_taken_from_what_the_link_carried) {
    // The rate rises over a 4000 kbps link; when the queue shows, the
    // incoming average still lags the link, which the queued packets show.
    LinkRun run(4000);
    auto rate = [](std::uint64_t ms) { return ms < 6000 ? 2400.0 : 4800.0; };
    std::optional<gcc::Decision> cut;
    for (std::uint64_t end = 200; end <= 9000 && !cut; end += 100) {
        run.run_until(end, rate);
        if (run.decisions.back().second.reason == "overuse") cut = run.decisions.back().second;
    }
    ASSERT_TRUE(cut) << "no overuse verdict";
    EXPECT_GE(run.decisions.back().first, 6000u) << "a verdict before the queue grew";
    ASSERT_TRUE(run.c.link_kbps());
    EXPECT_NEAR(*run.c.link_kbps(), 4000, 100);
    EXPECT_GT(*run.c.link_kbps(), run.c.incoming_kbps() * 1.03) << "the case this test is about";
    EXPECT_EQ(cut->rate_kbps, static_cast<std::int32_t>(0.85 * *run.c.link_kbps()));
}

// --- what the link carries ---

namespace {

// Packets of 1200 bytes through a FIFO link (tbf-like: a bucket of
// `bucket_bytes` lets that much through at once after a quiet spell), with
// the hosts' own jitter on top of the fixed propagation.
struct Wire {
    double link_kbps = 0;  // 0: the link never queues
    double bucket_bytes = 0;
    std::int64_t jitter_us = 0;
    std::uint64_t seq = 0;
    std::uint64_t send_us = 1'000'000;
    double free_at_us = 0, tokens = 0, tokens_at_us = 0;
    std::uint32_t rng = 99;

    // `packets` sent `gap_us` apart, then `idle_us` of nothing.
    std::vector<PacketFeedback> send(int packets, std::uint64_t gap_us, std::uint64_t idle_us = 0) {
        std::vector<PacketFeedback> out;
        for (int i = 0; i < packets; ++i, send_us += gap_us) {
            PacketFeedback r;
            r.ext_seq = seq++;
            r.send_us = send_us;
            r.size = 1200;
            r.received = true;
            double leave = static_cast<double>(send_us);
            if (link_kbps > 0) {
                const double at = std::max(leave, free_at_us);
                tokens = std::min(bucket_bytes, tokens + (at - tokens_at_us) * link_kbps / 8000.0);
                tokens_at_us = at;
                leave = at + std::max(0.0, (r.size - tokens) * 8000.0 / link_kbps);
                tokens = std::max(0.0, tokens - r.size);
                tokens_at_us = leave;
                free_at_us = leave;
            }
            rng = rng * 1103515245u + 12345u;
            const std::int64_t jitter = jitter_us ? static_cast<std::int64_t>((rng >> 8) % jitter_us) : 0;
            r.arrival_us = static_cast<std::int64_t>(leave) + 20'000 + jitter;
            out.push_back(r);
        }
        send_us += idle_us;
        return out;
    }
};

std::optional<double> link_of(gcc::LinkRate& l, const std::vector<PacketFeedback>& records) {
    for (auto& r : records) r.received ? l.take(r) : l.lost();
    return l.kbps();
}

}  // namespace

TEST(LinkRate, queued_packets_show_the_link_and_nothing_else_does) {
    struct Row {
        const char* what;
        double link_kbps, bucket_bytes;
        std::int64_t jitter_us;
        std::uint64_t gap_us, idle_us;
        std::optional<double> want;  // within 2 %
    } rows[] = {
        {"sent faster than a 2 Mb/s link", 2000, 0, 0, 1000, 0, 2000},
        {"the same behind a 6 KB bucket", 2000, 6000, 0, 1000, 0, 2000},
        {"and with 300 us of jitter", 2000, 6000, 300, 1000, 0, 2000},
        {"sent slower than the link", 2000, 6000, 0, 6000, 0, std::nullopt},
        {"no link, 5 ms of jitter and gaps between frames", 0, 0, 5000, 2000, 25'000, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Wire w{row.link_kbps, row.bucket_bytes, row.jitter_us};
        gcc::LinkRate l;
        std::optional<double> got;
        for (int frame = 0; frame < 20; ++frame) got = link_of(l, w.send(30, row.gap_us, row.idle_us + 100'000));
        ASSERT_EQ(got.has_value(), row.want.has_value());
        if (row.want) EXPECT_NEAR(*got, *row.want, 0.02 * *row.want);
    }
}

TEST(LinkRate, a_narrower_link_counts_at_once_and_a_wider_one_once_no_queue_shows) {
    Wire w{2000};
    gcc::LinkRate l;
    link_of(l, w.send(40, 1000, 100'000));
    ASSERT_TRUE(l.kbps());
    EXPECT_NEAR(*l.kbps(), 2000, 40);

    w.link_kbps = 1000;
    link_of(l, w.send(40, 1000, 100'000));
    ASSERT_TRUE(l.kbps());
    EXPECT_NEAR(*l.kbps(), 1000, 20);

    // Just after, the incoming average still holds the wider rate.
    l.note_incoming_kbps(1900);
    ASSERT_TRUE(l.kbps());

    // Sent slower than the link for two seconds: nothing queues, and more
    // arrives than the estimate says the link carries.
    w.link_kbps = 3000;
    for (int i = 0; i < 20; ++i) link_of(l, w.send(10, 5000, 50'000));
    l.note_incoming_kbps(1100);
    EXPECT_TRUE(l.kbps()) << "within the measure's noise";
    l.note_incoming_kbps(1900);
    EXPECT_FALSE(l.kbps());
}

TEST(GccDecisions, the_threshold_moves_by_steps_of_the_time_between_groups) {
    // One frame per decision, the frames 10 ms apart on the receiver's clock
    // however far apart the decisions are: each update's step is its own
    // gap times the gain, never the 100 ms between decisions.
    struct Row {
        std::uint64_t gap_us;      // between frames
        std::int64_t ramp_us;      // of one-way delay per frame
    } rows[] = {{10'000, 0}, {10'000, 600}, {33'000, 0}, {33'000, 1500}, {500'000, 0}};
    for (auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.gap_us << " us apart, ramp " << r.ramp_us);
        gcc::DelayController c;
        std::uint64_t seq = 0, send = 0, ms = 0;
        std::int64_t delay = 40'000;
        double before = c.threshold();
        int updates = 0;
        for (int f = 0; f < 40; ++f) {
            std::vector<PacketFeedback> frame;
            append_frame(frame, seq, send, delay, 2);
            send += r.gap_us;
            delay += r.ramp_us;
            const std::size_t points = c.history_size();
            c.decide(ms += 100, frame, 12000);
            if (c.history_size() < 2 || points == c.history_size() && points < gcc::DelayController::history_points)
                continue;
            const double t = std::fabs(c.trend());
            if (updates++ > 0 && !(t > before + 15)) {
                // On the receiver's clock the frames are gap + ramp apart.
                const double dt = std::min(static_cast<double>(r.gap_us + r.ramp_us) / 1000.0, 100.0);
                const double k = t < before ? 0.039 : 0.0087;
                const double want = std::clamp(before + std::min(k * dt, 1.0) * (t - before), 6.0, 600.0);
                EXPECT_NEAR(c.threshold(), want, 1e-9) << "update " << updates;
            }
            before = c.threshold();
        }
        EXPECT_GT(updates, 30);
    }
}

// --- the delay-based controller in the loop's seam: lines, reports, fallback ---

namespace {

struct AdaptiveRig {
    qh::AdaptiveRate rate;
    std::shared_ptr<rc_net::cc::FeedbackSink> sink = std::make_shared<rc_net::cc::FeedbackSink>();
    ViewerReport report;
    LogLines log;
    qh::LogFn log_fn = log.sink();
    rc_net::ChannelEnds<std::string> reports = rc_net::make_channel<std::string>(8);
    qh::RateInputs in;
    qh::RateDecision decision;

    explicit AdaptiveRig(qh::CcKind kind = qh::CcKind::delay_based) : rate(kind) {
        in.cap_kbps = 6000;
        in.feedback = sink.get();
        in.report = &report;
        in.log = &log_fn;
        in.reports = &reports.tx;
        in.fps = 30;
        in.last_size = {1280, 720};
        in.last_qp = 41;
        in.cost_avg_ms = 4.25;
        report.fps_x10 = 295;
        report.lost = 3;
        report.jb = 40;
    }
    // One encode-loop tick at `ms` that submitted `frames` frames before it.
    void at(std::uint64_t ms, int frames = 0) {
        for (int i = 0; i < frames; ++i) rate.frame_submitted();
        in.delivered += static_cast<std::uint64_t>(frames);
        in.ms = ms;
        rate.tick(in, decision);
    }
};

}  // namespace

TEST(GccReports, a_changed_rate_logs_and_reports_its_figures_byte_for_byte) {
    AdaptiveRig rig;
    Flow flow;
    auto records = flow.next();
    rig.sink->append(records);
    rig.at(100, 3);
    EXPECT_EQ(rig.decision.rate_kbps, 2519u);
    EXPECT_EQ(rig.decision.divisor, 1u);
    EXPECT_EQ(rig.log.starting("[gcc]"),
              std::vector<std::string>{"[gcc] increase-mult -> 2519 kbps fps=30 (usage=normal meas=0 rx_fps=29.5 "
                                       "enc_fps=30.0 jb=40ms loss=0.0% cap=6000 q=41)"});
    EXPECT_EQ(drain(rig.reports.rx),
              std::vector<std::string>{
                  R"({"cap":6000,"cc":"gcc","cpu_ms":4.3,"enc_fps":30.0,"ev":"increase-mult","fps":30,"jb":40,)"
                  R"("kbps":2519,"lossPct":0.0,"lost":3,"meas":0,"prio":"","pulled":30.0,"px":"1280x720","q":41,)"
                  R"("reason":"increase-mult","refine":0,"rx_fps":29.5,"t":"abr","usage":"normal"})"});
}

TEST(GccReports, every_fiftieth_unchanged_decision_logs_and_reports_a_hold) {
    AdaptiveRig rig;
    Flow flow;
    rig.sink->append(flow.next());
    rig.at(100);
    drain(rig.reports.rx);
    rig.in.last_qp.reset();
    for (int i = 1; i <= 49; ++i) rig.at(100 + 100 * static_cast<std::uint64_t>(i), 1);
    EXPECT_TRUE(rig.log.starting("[gcc] hold").empty());
    EXPECT_TRUE(drain(rig.reports.rx).empty());
    rig.at(5100, 1);  // the 50th: 50 frames in the 5 s since the last report
    EXPECT_EQ(rig.log.starting("[gcc] hold"),
              std::vector<std::string>{"[gcc] hold 2519 kbps fps=30 (usage=normal meas=0 rx_fps=29.5 enc_fps=10.0 "
                                       "jb=40ms loss=0.0% cap=6000)"});
    EXPECT_EQ(drain(rig.reports.rx),
              std::vector<std::string>{
                  R"({"cap":6000,"cc":"gcc","cpu_ms":4.3,"enc_fps":10.0,"ev":"hold","fps":30,"jb":40,)"
                  R"("kbps":2519,"lossPct":0.0,"lost":3,"meas":0,"prio":"","pulled":10.0,"px":"1280x720","q":-1,)"
                  R"("reason":"stale","refine":0,"rx_fps":29.5,"t":"abr","usage":"normal"})"});
}

TEST(GccReports, a_slow_rate_halves_the_frame_rate_and_shows_it) {
    AdaptiveRig rig;
    rig.in.cap_kbps = 1000;  // the ceiling, below the start rate
    rig.sink->append(Flow{}.next());
    rig.at(100);
    EXPECT_EQ(rig.decision.rate_kbps, 1000u);
    EXPECT_EQ(rig.decision.divisor, 2u);
    auto lines = rig.log.starting("[gcc]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[gcc] increase-mult -> 1000 kbps fps=15 ")) << lines[0];
}

TEST(GccFallback, no_feedback_for_five_seconds_hands_over_to_loss_based_for_good) {
    AdaptiveRig rig;
    rig.report.reports = 1;
    rig.in.first_sent_ms = 0;
    std::uint64_t ms = 0;
    for (; ms < 5000; ms += 97) {
        rig.at(ms);
        EXPECT_EQ(rig.rate.kind(), qh::CcKind::delay_based);
    }
    EXPECT_EQ(rig.decision.rate_kbps, 2500u);
    EXPECT_TRUE(rig.log.lines.empty());
    EXPECT_EQ(rig.rate.cap_kbps({2560, 1440}, 1080), 18000u);

    rig.at(ms);  // 5044: the line still says 5000
    EXPECT_EQ(rig.rate.kind(), qh::CcKind::loss_based);
    EXPECT_EQ(rig.rate.delay_based(), nullptr);
    EXPECT_EQ(rig.log.starting("[cc]"),
              std::vector<std::string>{"[cc] no TWCC feedback after 5000ms - falling back to abr"});
    auto reports = drain(rig.reports.rx);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0], R"({"t":"cc","ev":"fallback","reason":"no-twcc"})");
    // The loss-based tick ran in the same loop tick from the delay-based rate.
    EXPECT_EQ(rig.log.starting("[abr]"), std::vector<std::string>{"[abr] active: viewer stats flowing"});
    EXPECT_EQ(rig.decision.rate_kbps, 2500u);
    EXPECT_EQ(rig.decision.divisor, 2u);
    EXPECT_EQ(rig.rate.cap_kbps({2560, 1440}, 1080), 12000u);

    // Feedback arriving later changes nothing: the hand-over is final.
    rig.sink->append(Flow{}.next());
    rig.at(ms + 100);
    EXPECT_EQ(rig.rate.kind(), qh::CcKind::loss_based);
    EXPECT_TRUE(rig.log.starting("[gcc]").empty());
}

TEST(GccFallback, the_five_seconds_count_from_the_first_frame_sent) {
    // A link that opens late (a manual pairing) sends its first frame at 8 s.
    AdaptiveRig rig;
    std::uint64_t ms = 0;
    for (; ms < 8000; ms += 100) rig.at(ms);
    EXPECT_EQ(rig.rate.kind(), qh::CcKind::delay_based);
    rig.in.first_sent_ms = 8000;
    for (; ms < 13000; ms += 100) rig.at(ms);
    EXPECT_EQ(rig.rate.kind(), qh::CcKind::delay_based);
    EXPECT_TRUE(rig.log.starting("[cc]").empty());
    rig.at(13000);
    EXPECT_EQ(rig.rate.kind(), qh::CcKind::loss_based);
    EXPECT_EQ(rig.log.starting("[cc]"),
              std::vector<std::string>{"[cc] no TWCC feedback after 5000ms - falling back to abr"});
}

TEST(GccFallback, feedback_ever_seen_keeps_the_delay_based_controller) {
    AdaptiveRig rig;
    rig.sink->append(Flow{}.next());
    for (std::uint64_t ms = 100; ms <= 8000; ms += 100) rig.at(ms);
    EXPECT_EQ(rig.rate.kind(), qh::CcKind::delay_based);
    EXPECT_TRUE(rig.log.starting("[cc]").empty());
}

// --- the loss-based controller ---

namespace {

// One loss-based tick every 2 s, each with a fresh viewer report.
struct LossRig {
    qh::LossRate c;
    LogLines log;
    qh::LogFn log_fn = log.sink();
    rc_net::ChannelEnds<std::string> reports = rc_net::make_channel<std::string>(8);
    std::uint64_t ms = 0;
    std::uint32_t cap = 12000;
    std::uint32_t divisor = 1;
    qh::ReportFigures report{0, 300, 0, 40};

    // `frames` submitted in the window (enc_fps = frames / 2).
    qh::LossRate::Output window(std::uint32_t lost, std::uint32_t rx_fps_x10 = 300, std::uint64_t frames = 60,
                                bool fresh = true) {
        ms += 2000;
        if (fresh) ++report.reports;
        report.lost = lost;
        report.fps_x10 = rx_fps_x10;
        qh::LossRate::Inputs in{ms, cap, 30, frames, divisor, report};
        auto out = c.tick(in, log_fn, reports.tx);
        if (out.acted) divisor = out.divisor;
        return out;
    }
    qh::LossRate::Output good() { return window(0); }
    qh::LossRate::Output bad() { return window(7); }
};

}  // namespace

TEST(AbrDecisions, nothing_happens_before_the_first_report) {
    LossRig rig;
    rig.c.start_from(2500, 12000);
    auto out = rig.window(0, 0, 60, false);
    EXPECT_FALSE(out.acted);
    EXPECT_TRUE(rig.log.lines.empty());
    EXPECT_EQ(rig.c.target(), 2500);
}

TEST(AbrDecisions, cold_start_takes_the_start_rate_and_two_bad_windows_cut) {
    LossRig rig;
    auto out = rig.good();
    EXPECT_TRUE(out.acted);
    EXPECT_EQ(out.rate_kbps, 2500);  // not the cap of 12000: a narrow link would lose most of it
    EXPECT_EQ(out.divisor, 2u);
    EXPECT_EQ(rig.log.starting("[abr]"), std::vector<std::string>{"[abr] active: viewer stats flowing"});
    EXPECT_EQ(rig.bad().rate_kbps, 2500);  // one bad window is not enough
    out = rig.window(7, 290);
    EXPECT_EQ(out.rate_kbps, 1750);
    EXPECT_EQ(rig.log.starting("[abr] cut"),
              std::vector<std::string>{
                  "[abr] cut -> 1750 kbps fps=15 (reason=loss lost=7 rx_fps=29.0 enc_fps=30.0 jb=40ms cap=12000)"});
    EXPECT_EQ(drain(rig.reports.rx),
              std::vector<std::string>{R"({"t":"abr","ev":"cut","kbps":1750,"fps":15,"reason":"loss","lost":7,)"
                                       R"("rx_fps":29.0,"enc_fps":30.0,"jb":40,"cap":12000})"});

    // A lower cap (another capture height) pulls the target down at once.
    rig.cap = 1500;
    EXPECT_EQ(rig.good().rate_kbps, 1500);

    // Under a cap below the start rate the cold start takes the cap.
    LossRig small;
    small.cap = 2000;
    EXPECT_EQ(small.good().rate_kbps, 2000);
}

TEST(AbrDecisions, windows_are_judged_by_loss_and_by_received_against_encoded_fps) {
    struct Row {
        const char* name;
        std::uint32_t lost;
        std::uint32_t rx_fps_x10;
        std::uint64_t frames;  // in 2 s
        const char* cut_reason;  // null: the window is good
    } rows[] = {
        {"loss at a low frame rate", 5, 40, 8, "loss"},
        {"receiving under half", 0, 90, 40, "rx-deficit"},
        {"too few frames to judge", 0, 10, 18, nullptr},
        {"exactly half received", 4, 150, 60, nullptr},
        {"just under half", 4, 149, 60, "rx-deficit"},
    };
    for (auto& r : rows) {
        LossRig rig;
        rig.c.start_from(5000, 12000);
        rig.window(r.lost, r.rx_fps_x10, r.frames);
        auto out = rig.window(r.lost, r.rx_fps_x10, r.frames);
        if (r.cut_reason) {
            EXPECT_EQ(out.rate_kbps, 3500) << r.name;
            auto reports = drain(rig.reports.rx);
            ASSERT_EQ(reports.size(), 1u) << r.name;
            EXPECT_NE(reports[0].find(std::string(R"("reason":")") + r.cut_reason + "\""), std::string::npos)
                << r.name << ": " << reports[0];
        } else {
            EXPECT_EQ(out.rate_kbps, 5000) << r.name;
            EXPECT_TRUE(rig.log.starting("[abr] cut").empty()) << r.name;
        }
    }
}

TEST(AbrDecisions, probes_need_longer_good_runs_after_each_failed_probe) {
    LossRig rig;
    rig.c.start_from(2000, 18000);
    rig.cap = 18000;
    std::vector<int> runs;
    std::vector<std::int32_t> targets;
    for (int probe = 0; probe < 6; ++probe) {
        std::int32_t before = rig.c.target();
        int n = 0;
        while (rig.c.target() == before && n < 100) {
            rig.good();
            ++n;
        }
        runs.push_back(n);
        targets.push_back(rig.c.target());
        rig.bad();  // the probe failed
    }
    EXPECT_EQ(runs, (std::vector<int>{3, 6, 12, 24, 48, 48}));
    EXPECT_EQ(targets, (std::vector<std::int32_t>{2200, 2420, 2662, 2928, 3220, 3542}));
    auto probes = rig.log.starting("[abr] probe");
    ASSERT_EQ(probes.size(), 6u);
    // Below 3000 the frame rate is halved, and the line shows it.
    EXPECT_EQ(probes[0], "[abr] probe -> 2200 kbps fps=15 (lost=0 rx_fps=30.0 enc_fps=30.0 jb=40ms cap=18000)");
    EXPECT_TRUE(probes[4].starts_with("[abr] probe -> 3220 kbps fps=30 ")) << probes[4];
}

TEST(AbrDecisions, a_probe_that_reaches_the_cap_resets_the_level) {
    LossRig rig;
    rig.cap = 6000;
    rig.c.start_from(5000, 6000);
    for (int i = 0; i < 3; ++i) rig.good();
    EXPECT_EQ(rig.c.target(), 5500);
    rig.bad();
    EXPECT_EQ(rig.c.level(), 1u);
    for (int i = 0; i < 6; ++i) rig.good();
    EXPECT_EQ(rig.c.target(), 6000);  // 6050 limited to the cap
    EXPECT_EQ(rig.c.level(), 0u);
    std::vector<std::string> probes;
    for (auto& r : drain(rig.reports.rx))
        if (r.find(R"("ev":"probe")") != std::string::npos) probes.push_back(r);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[1], R"({"t":"abr","ev":"probe","kbps":6000,"fps":30,"reason":"","lost":0,"rx_fps":30.0,)"
                          R"("enc_fps":30.0,"jb":40,"cap":6000})");
    // At the cap it never probes further.
    for (int i = 0; i < 10; ++i) rig.good();
    EXPECT_EQ(rig.c.target(), 6000);
}

TEST(AbrDecisions, never_cuts_below_one_thousand) {
    LossRig rig;
    rig.c.start_from(1200, 12000);
    rig.bad();
    EXPECT_EQ(rig.bad().rate_kbps, 1000);  // 840, raised to the floor
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.bad().rate_kbps, 1000);
    EXPECT_EQ(rig.log.starting("[abr] cut").size(), 1u);
    // A fallback from a low delay-based rate also starts at 1000.
    qh::LossRate other;
    other.start_from(600, 12000);
    EXPECT_EQ(other.target(), 1000);
    other.start_from(9000, 6000);
    EXPECT_EQ(other.target(), 6000);
}

TEST(AbrDecisions, stale_reports_hold_the_target_and_restart_the_counts) {
    LossRig rig;
    rig.c.start_from(5000, 12000);
    rig.bad();
    rig.window(7, 300, 60, false);  // age 2000: the second bad window cuts
    EXPECT_EQ(rig.c.target(), 3500);
    rig.window(0, 300, 60, false);  // age 4000: good
    rig.window(0, 300, 60, false);  // age 6000: good, not yet stale
    EXPECT_TRUE(rig.log.starting("[abr] viewer").empty());
    rig.window(0, 300, 60, false);  // stale
    rig.window(0, 300, 60, false);  // still stale: no second line
    EXPECT_EQ(rig.log.starting("[abr] viewer"),
              std::vector<std::string>{"[abr] viewer stats stale >6s - holding at 3500 kbps"});
    // Reports again: the good count started over, so the probe takes three.
    EXPECT_EQ(rig.good().rate_kbps, 3500);
    EXPECT_EQ(rig.good().rate_kbps, 3500);
    EXPECT_EQ(rig.good().rate_kbps, 3850);
}

TEST(AbrDecisions, every_fifth_hold_window_is_logged_at_the_current_frame_rate) {
    LossRig rig;
    rig.c.start_from(2900, 12000);
    // Alternating windows: never three good or two bad in a row.
    for (int i = 0; i < 5; ++i) i % 2 == 0 ? rig.good() : rig.bad();
    EXPECT_EQ(rig.log.starting("[abr] hold"),
              std::vector<std::string>{
                  "[abr] hold 2900 kbps fps=15 (lost=0 rx_fps=30.0 enc_fps=30.0 jb=40ms cap=12000)"});
    EXPECT_EQ(drain(rig.reports.rx),
              std::vector<std::string>{R"({"t":"abr","ev":"hold","kbps":2900,"fps":15,"reason":"","lost":0,)"
                                       R"("rx_fps":30.0,"enc_fps":30.0,"jb":40,"cap":12000})"});
}

TEST(AbrDecisions, a_full_report_channel_drops_reports_without_waiting) {
    LossRig rig;
    rig.reports = rc_net::make_channel<std::string>(1);
    rig.c.start_from(2900, 12000);
    for (int i = 0; i < 20; ++i) i % 2 == 0 ? rig.good() : rig.bad();
    EXPECT_EQ(rig.log.starting("[abr] hold").size(), 4u);
    EXPECT_EQ(drain(rig.reports.rx).size(), 1u);
    rig.reports.rx = {};  // closed
    for (int i = 0; i < 5; ++i) i % 2 == 0 ? rig.good() : rig.bad();
    EXPECT_EQ(rig.log.starting("[abr] hold").size(), 5u);
}

TEST(AbrDecisions, loss_based_from_the_start_skips_the_delay_based_controller) {
    AdaptiveRig rig(qh::CcKind::loss_based);
    rig.sink->append(Flow{}.next());
    rig.report.reports = 1;
    rig.at(1000);
    EXPECT_EQ(rig.decision.rate_kbps, 0u);  // not yet 2 s
    rig.at(2000, 40);
    EXPECT_EQ(rig.decision.rate_kbps, 2500u);  // the start rate, on the first report
    EXPECT_EQ(rig.decision.divisor, 2u);
    EXPECT_FALSE(rig.decision.refine_allowed);
    EXPECT_TRUE(rig.log.starting("[gcc]").empty());
    EXPECT_EQ(rig.rate.cap_kbps({1280, 720}, 720), 6000u);
}

// --- wired into the encode stage and the loop ---

namespace {

qh::Frame gray_frame(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return qh::Frame{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, v)};
}

}  // namespace

TEST(RateWiring, the_stage_logs_the_link_and_caps_a_relay_and_passes_its_figures_to_the_controller) {
    ql_test::ScopedEnv relay_cap("RC_RELAY_CAP", "300");
    auto channel = qh::make_video_channel();
    auto reports = rc_net::make_channel<std::string>(8);
    auto sink = std::make_shared<rc_net::cc::FeedbackSink>();
    auto viewer = std::make_shared<ViewerReport>();
    viewer->link = 2;
    LogLines log;
    auto t = std::chrono::steady_clock::now();
    qh::FrameHandover handover(channel.tx, log.sink(), t);
    qh::EncodeStage stage(qh::EncodeSettings{30, -6},
                          qh::EncodeStage::Shared{nullptr, nullptr, nullptr, sink.get(), viewer, reports.tx},
                          qh::make_rate_control(qh::CcKind::delay_based), handover, log.sink(), t);
    auto slot = std::make_shared<qh::FrameSlot>();
    stage.restart_capture(slot, t);

    for (std::uint8_t i = 0; i < 3; ++i) {
        t += 33ms;
        stage.tick(t);
        slot->store(gray_frame(320, 192, static_cast<std::uint8_t>(40 + i)));
        ASSERT_TRUE(stage.process(*slot->take(), 1080, t));
    }
    EXPECT_EQ(log.starting("[cc]"), std::vector<std::string>{"[cc] link=relay -> cap 300"});
    EXPECT_EQ(stage.cap_kbps(), 300u);
    EXPECT_EQ(stage.decision().rate_kbps, 600u);  // its floor; the encoder gets the cap
    EXPECT_EQ(stage.decision().divisor, 2u);

    sink->append(Flow{}.next());
    stage.tick(t += 100ms);
    auto got = drain(reports.rx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(R"({"cap":300,"cc":"gcc","cpu_ms":)")) << got[0];
    EXPECT_NE(got[0].find(R"("px":"320x192")"), std::string::npos) << got[0];

    viewer->link = 1;
    stage.tick(t += 33ms);
    slot->store(gray_frame(320, 192, 90));
    ASSERT_TRUE(stage.process(*slot->take(), 1080, t));
    EXPECT_EQ(log.starting("[cc]").back(), "[cc] link=direct -> cap 6000");
    EXPECT_EQ(stage.cap_kbps(), 6000u);
}

TEST(RateWiring, the_loop_runs_the_delay_based_controller_by_default_and_queues_its_reports) {
    ql_test::ScopedEnv cc("RC_CC", std::nullopt);
    ql_test::ScopedEnv fps("RC_FPS", std::nullopt);
    auto channel = qh::make_video_channel();
    auto reports = rc_net::make_channel<std::string>(8);
    auto sink = std::make_shared<rc_net::cc::FeedbackSink>();
    auto host_gen = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::mutex mu;
    std::shared_ptr<qh::FrameSlot> slot;
    LogLines log;

    qh::CaptureLoopArgs a;
    a.host_gen = host_gen;
    a.own_gen = 1;
    a.requested_height = std::make_shared<std::atomic<std::uint32_t>>(0);
    a.feedback = sink;
    a.report = std::make_shared<ViewerReport>();
    a.reports = reports.tx;
    a.video = channel.tx;
    a.start_capture = [&](qh::CaptureArgs c) {
        std::lock_guard lock(mu);
        slot = c.slot;
    };
    a.log = log.sink();
    std::thread loop([a = std::move(a)]() mutable { qh::capture_loop(std::move(a)); });

    auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> got;
    Flow flow;
    std::uint8_t shade = 0;
    while (got.empty() && std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mu);
            if (slot) slot->store(gray_frame(160, 96, shade += 7));
        }
        sink->append(flow.next());
        std::this_thread::sleep_for(50ms);
        got = drain(reports.rx);
    }
    host_gen->fetch_add(1);
    loop.join();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0].starts_with(R"({"cap":6000,"cc":"gcc",)")) << got[0];
    EXPECT_FALSE(log.starting("[gcc] ").empty());
}
