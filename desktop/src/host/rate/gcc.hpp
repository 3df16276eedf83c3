// The delay-based rate controller.
//
// gcc::DelayController estimates the usable rate from the growth of one-way
// delay in the transport-wide feedback records and from their loss. It is
// pure logic on an injected clock (ms since the encode thread started);
// the encode loop's RateControl (host/rate/rate_control.hpp) drains the sink,
// logs and reports around it. Used on the encode thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rc_net/cc.hpp>

#include "host/encode_policy.hpp"

namespace quorlink_desktop::host {

// A JSON number rounded to one decimal (halves away from zero), in the
// shortest form that reads back as the same double, with ".0" on whole
// numbers; "null" when not finite.
std::string json_one_decimal(double x);

}  // namespace quorlink_desktop::host

namespace quorlink_desktop::gcc {

enum class Usage { Normal, Underuse, Overuse };
// "normal", "underuse", "overuse".
std::string_view usage_name(Usage u);

// The capacity estimate: what back-offs were taken from. Its spread is the
// squared deviation over the mean (kbps), kept within [0.4, 2.5]: the band
// of three deviations is then 3 * sqrt(mean * spread), 3-7 % of a 5 Mb/s
// link.
struct Capacity {
    double mean = 0;
    double spread = 0;
};

// What the link carries. A packet that arrives a millisecond or more later
// than the least delay seen, sent while the packet before it was still
// that late, waited at the link behind it: their arrivals are then spaced
// by the link's own rate, and together further apart than they were sent.
// A figure takes a run of such packets in a row. (The burst a link lets
// through at once goes out unqueued, and late packets here and there, or
// as close as they left, are the hosts' own jitter: neither counts.) Fed
// the received records in sequence order.
class LinkRate {
public:
    // Queued: later than the least delay by this much.
    static constexpr std::int64_t queued_after_us = 1000;
    // The least delay may creep up by this per second: the two clocks drift.
    static constexpr double base_creep_per_s = 1e-3;
    // A figure needs this many queued packets over this much time.
    static constexpr std::uint32_t min_queued_packets = 10;
    static constexpr std::int64_t min_queued_us = 20'000;
    // Sent at least this much closer together than they arrived.
    static constexpr double max_sent_share = 0.98;
    // The estimate is the median of the latest figures (one host stall can
    // stretch or bunch a run); a figure below this share of it is a
    // narrower link, taken at once.
    static constexpr std::size_t figures_kept = 5;
    static constexpr double narrowed_below = 0.7;
    // An incoming rate this far above the estimate, while no queue has
    // measured the link for this long: the link widened. (Just after the
    // link narrowed, the incoming average still holds the wider rate.)
    static constexpr double widened_above = 1.2;
    static constexpr std::int64_t widened_after_us = 1'000'000;

    void take(const rc_net::cc::PacketFeedback& r);
    // A record reported lost: the packet after it has no known predecessor.
    void lost() {
        prev_.reset();
        restart();
    }
    void note_incoming_kbps(double kbps);
    std::optional<double> kbps() const { return kbps_; }

private:
    struct Base {
        std::int64_t delay_us = 0;
        std::int64_t at_us = 0;  // arrival
    };
    struct Prev {
        std::uint64_t ext_seq = 0;
        std::uint64_t send_us = 0;
        std::int64_t arrival_us = 0;
        std::int64_t queued_us = 0;  // its delay beyond the least
    };
    void add(double rate, std::int64_t at_us);
    // A figure counts a run of queued packets in a row.
    void restart();

    std::optional<Base> base_;
    std::optional<Prev> prev_;
    std::uint64_t queued_bytes_ = 0;
    std::int64_t queued_us_ = 0;       // between their arrivals
    std::int64_t queued_sent_us_ = 0;  // between their sends
    std::uint32_t queued_packets_ = 0;
    std::vector<double> figures_;  // oldest first
    std::optional<double> kbps_;
    std::int64_t measured_at_us_ = 0;  // arrival of the packet that gave the estimate
};

struct Decision {
    std::int32_t rate_kbps = 0;
    std::string_view reason;  // static text
    bool changed = false;
    // Idle refinement may run: normal usage, loss below 2 %, no loss reason.
    bool refine_allowed = false;
};

class DelayController {
public:
    using Record = rc_net::cc::PacketFeedback;
    static constexpr std::int32_t initial_rate_kbps = 2500;
    static constexpr std::int32_t floor_kbps = 600;
    static constexpr std::size_t history_points = 20;
    // The trend's gain grows with the deltas seen, up to this many.
    static constexpr std::uint64_t trend_gain_deltas = 60;
    // The round trip assumed until one is measured.
    static constexpr double default_rtt_ms = 100;
    // A loss figure is answered once, and no sooner than the round trip
    // plus this after the last loss cut: the cut needs that long to show.
    static constexpr double loss_response_extra_ms = 300;
    // The additive increase: about one packet per round trip plus this.
    static constexpr double increase_response_extra_ms = 100;

    // One decision at `ms` from the records drained now (any order). `cap`
    // is the loop's current cap; the ceiling is max(cap, 600).
    Decision decide(std::uint64_t ms, std::vector<Record> records, std::uint32_t cap);

    // A measured round trip (smoothed here); response times follow it.
    void note_rtt_ms(double rtt_ms);
    double rtt_ms() const { return rtt_ms_; }

    // A rate proven by idle refinement: the probe feeds the capacity
    // estimate and the current rate becomes `kbps`, truncated and clamped.
    // Returns the rate set.
    std::int32_t adopt(double kbps, double probe_kbps, std::uint32_t cap);

    std::int32_t current_rate() const { return rate_; }
    double incoming_kbps() const { return incoming_; }
    double loss() const { return loss_; }
    Usage usage() const { return usage_; }
    double threshold() const { return threshold_; }
    double trend() const { return prev_trend_; }
    const std::optional<Capacity>& capacity() const { return capacity_; }
    // What the link was last seen to carry; none before queued packets showed it.
    std::optional<double> link_kbps() const { return link_.kbps(); }
    std::size_t history_size() const { return history_.size(); }

private:
    struct Group {
        std::uint64_t first_send_us = 0;
        std::uint64_t last_send_us = 0;
        std::int64_t last_arrival_us = 0;
    };
    enum class Kind { increase, underuse_or_holddown, overuse };

    void take(const Record& r);
    void close_group();
    // One trend update at `at_ms` on the receiver's clock (a closed group).
    void detect(double at_ms);
    void feed_capacity(double x);
    // Three deviations of the capacity estimate, kbps.
    double capacity_band() const;
    static std::int32_t clamp_rate(double kbps, std::uint32_t cap);
    // kbps per second of the additive increase at `rate_kbps`.
    double additive_kbps_per_s(double rate_kbps) const;
    // What a back-off is taken from: the incoming rate or, when higher, what
    // the link was seen to carry; `prev` before anything is measured.
    double backoff_base(std::int32_t prev) const;
    // 85 % of that, never above `prev`, truncated and clamped.
    std::int32_t backoff_rate(std::int32_t prev, std::uint32_t cap) const;
    // An overuse that goes on after a back-off backs off again.
    bool backs_off_again(std::uint64_t ms, std::int32_t prev, std::uint32_t cap) const;

    std::int32_t rate_ = initial_rate_kbps;
    double rtt_ms_ = default_rtt_ms;
    bool rtt_measured_ = false;
    double threshold_ = 12.5;
    Usage usage_ = Usage::Normal;
    Kind last_kind_ = Kind::increase;
    std::optional<double> overuse_since_;
    std::uint32_t overuse_count_ = 0;
    double prev_trend_ = 0;
    std::optional<double> last_threshold_update_;
    // An overuse verdict since the last decision, though later groups of
    // the same feedback may have read normal again.
    bool overuse_seen_ = false;
    std::uint64_t deltas_ = 0;
    std::optional<Group> group_;
    std::optional<Group> prev_group_;
    double accumulated_ms_ = 0;
    double smoothed_ms_ = 0;
    std::optional<std::int64_t> first_sample_us_;  // receiver's clock
    std::vector<std::pair<double, double>> history_;
    std::optional<std::uint64_t> rate_window_start_;
    std::uint64_t rate_window_bytes_ = 0;
    double incoming_ = 0;
    std::optional<std::uint64_t> loss_window_start_;
    std::uint64_t loss_records_ = 0;
    std::uint64_t loss_lost_ = 0;
    double loss_ = 0;
    bool loss_fresh_ = false;  // refreshed since the previous decision
    std::optional<Capacity> capacity_;
    LinkRate link_;
    std::optional<std::uint64_t> last_decision_;
    std::optional<std::uint64_t> last_loss_cut_;
    std::optional<std::uint64_t> last_backoff_;  // the last overuse back-off
    std::optional<std::uint64_t> last_feedback_;
};

// The figures of one logged decision, for its line and its report.
struct Figures {
    std::string_view ev;      // the reason, or "hold"
    std::string_view reason;
    std::int32_t rate_kbps = 0;
    std::uint32_t shown_fps = 0;
    Usage usage = Usage::Normal;
    double meas_kbps = 0;
    float rx_fps = 0;
    double enc_fps = 0;
    double pulled = 0;
    std::uint32_t jb = 0;
    std::uint32_t lost = 0;
    double loss_pct = 0;
    std::uint32_t cap = 0;
    std::int32_t q = -1;
    double cpu_ms = 0;
    host::Size px;
    std::uint32_t refine = 0;
};

// "[gcc] {reason} -> {rate} kbps …" for a changed rate.
std::string change_line(const Figures& f);
// "[gcc] hold {rate} kbps …" for every 50th unchanged decision.
std::string hold_line(const Figures& f);
// The delay-based rate report: keys in byte order, no spaces.
std::string rate_report(const Figures& f);

inline constexpr std::string_view fallback_report = R"({"t":"cc","ev":"fallback","reason":"no-twcc"})";

}  // namespace quorlink_desktop::gcc
