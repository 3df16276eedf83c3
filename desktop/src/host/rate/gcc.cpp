#include "host/rate/gcc.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quorlink_desktop::host {

std::string json_one_decimal(double x) {
    if (!std::isfinite(x)) return "null";
    const double r = std::round(x * 10) / 10;  // std::round: halves away from zero
    if (!std::isfinite(r)) return "null";
    std::string s = fmt::format("{}", r);  // shortest round-trip digits
    auto e = s.find('e');
    if (e == std::string::npos) {
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // JSON writers give 1e16 and 1.5e-7, not 1e+16 and 1.5e-07.
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.erase(0, 1);
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
}

}  // namespace quorlink_desktop::host

namespace quorlink_desktop::gcc {

namespace {

constexpr std::int64_t group_span_us = 5000;
constexpr std::int64_t max_delay_change_us = 2'000'000;
constexpr double delay_smoothing = 0.9;
constexpr std::uint64_t rate_window_ms = 200;
constexpr std::uint64_t loss_window_records = 20;
constexpr std::uint64_t loss_window_ms = 1000;
constexpr std::uint64_t loss_window_min_records = 5;
constexpr double loss_smoothing = 0.7;
constexpr std::uint64_t stale_after_ms = 2000;
constexpr std::uint64_t overuse_time_ms = 10;
constexpr double threshold_skip_margin = 15;
constexpr double threshold_up_k = 0.039;
constexpr double threshold_down_k = 0.0087;
constexpr double threshold_max_dt_ms = 100;
constexpr double threshold_min = 6, threshold_max = 600;
constexpr std::uint64_t loss_holddown_ms = 3000;
constexpr double overuse_backoff = 0.85;
constexpr double min_additive_kbps_per_s = 4;
constexpr double max_rtt_ms = 2000;
constexpr double mult_per_s = 1.08;
constexpr double loss_cut_above = 0.1;
constexpr double loss_hold_above = 0.02;
// An overuse that goes on backs off again after a round trip, within these.
constexpr double min_backoff_interval_ms = 10, max_backoff_interval_ms = 200;
constexpr double min_capacity_spread = 0.4, max_capacity_spread = 2.5;

}  // namespace

std::string_view usage_name(Usage u) {
    switch (u) {
    case Usage::Normal: return "normal";
    case Usage::Underuse: return "underuse";
    case Usage::Overuse: return "overuse";
    }
    return "normal";
}

std::int32_t DelayController::clamp_rate(double kbps, std::uint32_t cap) {
    const double ceiling = std::max<double>(cap, floor_kbps);
    double t = std::trunc(kbps);
    if (!(t >= floor_kbps)) t = floor_kbps;  // NaN too
    if (t > ceiling) t = ceiling;
    return static_cast<std::int32_t>(t);
}

void DelayController::feed_capacity(double x) {
    if (!capacity_) {
        capacity_ = Capacity{x, min_capacity_spread};
        return;
    }
    // The spread is normalised by the mean: a band of 3 sigma of the raw
    // variance, (0.1 x)^2 at first, reached 30 % below the estimate, and the
    // rate crawled back additively from every back-off.
    const double mean = 0.95 * capacity_->mean + 0.05 * x;
    capacity_->spread = std::clamp(
        0.95 * capacity_->spread + 0.05 * (x - mean) * (x - mean) / std::max(mean, 1.0), min_capacity_spread,
        max_capacity_spread);
    capacity_->mean = mean;
}

double DelayController::capacity_band() const {
    return 3 * std::sqrt(capacity_->mean * capacity_->spread);
}

std::int32_t DelayController::adopt(double kbps, double probe_kbps, std::uint32_t cap) {
    feed_capacity(probe_kbps);
    rate_ = clamp_rate(kbps, cap);
    return rate_;
}

void LinkRate::take(const rc_net::cc::PacketFeedback& r) {
    const std::int64_t delay = r.arrival_us - static_cast<std::int64_t>(r.send_us);
    const std::optional<Prev> prev = prev_;
    const double creep = base_ ? std::max(0.0, base_creep_per_s * static_cast<double>(r.arrival_us - base_->at_us)) : 0;
    if (!base_ || static_cast<double>(delay) <= static_cast<double>(base_->delay_us) + creep) {
        base_ = Base{delay, r.arrival_us};
        prev_ = Prev{r.ext_seq, r.send_us, r.arrival_us, 0};
        restart();
        return;
    }
    const auto queued = static_cast<std::int64_t>(static_cast<double>(delay - base_->delay_us) - creep);
    prev_ = Prev{r.ext_seq, r.send_us, r.arrival_us, queued};
    const bool behind = prev && prev->ext_seq + 1 == r.ext_seq && r.arrival_us >= prev->arrival_us &&
                        r.send_us >= prev->send_us && queued >= queued_after_us &&
                        prev->queued_us >= std::max(queued_after_us, static_cast<std::int64_t>(r.send_us - prev->send_us));
    if (!behind) {
        restart();
        return;
    }
    queued_bytes_ += r.size;
    queued_us_ += r.arrival_us - prev->arrival_us;
    queued_sent_us_ += static_cast<std::int64_t>(r.send_us - prev->send_us);
    ++queued_packets_;
    if (queued_packets_ < min_queued_packets || queued_us_ < min_queued_us) return;
    if (static_cast<double>(queued_sent_us_) <= max_sent_share * static_cast<double>(queued_us_))
        add(8000.0 * static_cast<double>(queued_bytes_) / static_cast<double>(queued_us_), r.arrival_us);
    restart();
}

void LinkRate::restart() {
    queued_bytes_ = 0;
    queued_us_ = 0;
    queued_sent_us_ = 0;
    queued_packets_ = 0;
}

void LinkRate::add(double rate, std::int64_t at_us) {
    if (kbps_ && rate < narrowed_below * *kbps_) figures_.clear();
    figures_.push_back(rate);
    if (figures_.size() > figures_kept) figures_.erase(figures_.begin());
    std::vector<double> sorted = figures_;
    std::ranges::sort(sorted);
    const std::size_t n = sorted.size();
    kbps_ = n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    measured_at_us_ = at_us;
}

void LinkRate::note_incoming_kbps(double kbps) {
    if (kbps_ && kbps > widened_above * *kbps_ && prev_ && prev_->arrival_us - measured_at_us_ >= widened_after_us) {
        kbps_.reset();
        figures_.clear();
    }
}

void DelayController::close_group() {
    if (prev_group_) {
        const std::int64_t arrival_delta = group_->last_arrival_us - prev_group_->last_arrival_us;
        const std::int64_t send_delta = static_cast<std::int64_t>(group_->last_send_us - prev_group_->last_send_us);
        const std::int64_t d = arrival_delta - send_delta;
        // Clocks that run backwards or jumps of seconds are not queueing delay.
        if (arrival_delta >= 0 && (d < 0 ? -d : d) < max_delay_change_us) {
            accumulated_ms_ += static_cast<double>(d) / 1000.0;
            // (1 - 0.9) as evaluated in double precision, 0.09999999999999998.
            smoothed_ms_ = delay_smoothing * smoothed_ms_ + (1.0 - delay_smoothing) * accumulated_ms_;
            if (!first_sample_us_) first_sample_us_ = group_->last_arrival_us;
            // The trend is a slope over the groups' own arrival times: the
            // ticks that drain them batch several groups at one instant.
            const double at_ms = static_cast<double>(group_->last_arrival_us - *first_sample_us_) / 1000.0;
            history_.emplace_back(at_ms, smoothed_ms_);
            if (history_.size() > history_points) history_.erase(history_.begin());
            ++deltas_;
            if (history_.size() >= 2) detect(at_ms);
        }
    }
    prev_group_ = group_;
}

void DelayController::take(const Record& r) {
    ++loss_records_;
    if (!r.received) {
        ++loss_lost_;
        link_.lost();
        return;
    }
    link_.take(r);
    rate_window_bytes_ += r.size;
    if (group_) {
        std::int64_t since = static_cast<std::int64_t>(r.send_us - group_->first_send_us);
        if (since < 0) since = 0;
        if (since <= group_span_us) {
            group_->last_send_us = std::max(group_->last_send_us, r.send_us);
            group_->last_arrival_us = std::max(group_->last_arrival_us, r.arrival_us);
            return;
        }
        close_group();
    }
    group_ = Group{r.send_us, r.send_us, r.arrival_us};
}

void DelayController::detect(double at_ms) {
    const std::size_t n = history_.size();
    double xm = 0, ym = 0;
    for (auto& [x, y] : history_) {
        xm += x;
        ym += y;
    }
    xm /= static_cast<double>(n);
    ym /= static_cast<double>(n);
    double num = 0, den = 0;
    for (auto& [x, y] : history_) {
        num += (x - xm) * (y - ym);
        den += (x - xm) * (x - xm);
    }
    const double slope = den > 0 ? num / den : 0;
    const double trend = slope * static_cast<double>(std::min(deltas_, trend_gain_deltas)) * 4;

    if (trend > threshold_) {
        bool timed = false;
        if (!overuse_since_) overuse_since_ = at_ms;
        else timed = at_ms - *overuse_since_ >= static_cast<double>(overuse_time_ms);
        ++overuse_count_;
        if (timed && overuse_count_ >= 2 && trend >= prev_trend_) {
            usage_ = Usage::Overuse;
            overuse_seen_ = true;
            overuse_since_.reset();
            overuse_count_ = 0;
        }
    } else {
        overuse_since_.reset();
        overuse_count_ = 0;
        usage_ = trend < -threshold_ ? Usage::Underuse : Usage::Normal;
    }
    prev_trend_ = trend;

    const double magnitude = std::fabs(trend);
    // A spike far beyond the threshold must not drag it along.
    if (!(magnitude > threshold_ + threshold_skip_margin)) {
        const double k = magnitude < threshold_ ? threshold_up_k : threshold_down_k;
        const double dt = last_threshold_update_
                              ? std::clamp(at_ms - *last_threshold_update_, 0.0, threshold_max_dt_ms)
                              : 0;
        // The gains are per millisecond; one step goes at most onto the trend.
        threshold_ += std::min(k * dt, 1.0) * (magnitude - threshold_);
        threshold_ = std::clamp(threshold_, threshold_min, threshold_max);
    }
    last_threshold_update_ = at_ms;
}

double DelayController::backoff_base(std::int32_t prev) const {
    if (!(incoming_ > 0)) return prev;
    // A source that sends in bursts queues a link its average does not
    // fill: what the link was seen to carry is then the truer base.
    return std::max(incoming_, link_.kbps().value_or(0));
}

std::int32_t DelayController::backoff_rate(std::int32_t prev, std::uint32_t cap) const {
    const double x = backoff_base(prev);
    // A queue that drains while it is read can measure above the rate
    // sent: a back-off never raises the rate.
    return std::min(prev, clamp_rate(std::max(overuse_backoff * x, static_cast<double>(floor_kbps)), cap));
}

bool DelayController::backs_off_again(std::uint64_t ms, std::int32_t prev, std::uint32_t cap) const {
    // Still overused a round trip after the last back-off, and less
    // arrives than is sent: the link has less room than the rate then
    // measured (it narrowed, or the measure still held the time before).
    // Back off again from what is measured now; holding would leave the
    // queue to overflow.
    if (!last_backoff_ || !(incoming_ > 0 && incoming_ < prev)) return false;
    const double interval = std::clamp(rtt_ms_, min_backoff_interval_ms, max_backoff_interval_ms);
    if (static_cast<double>(ms - *last_backoff_) < interval) return false;
    return backoff_rate(prev, cap) < prev;
}

void DelayController::note_rtt_ms(double rtt_ms) {
    if (!(rtt_ms >= 0)) return;
    rtt_ms = std::min(rtt_ms, max_rtt_ms);
    rtt_ms_ = rtt_measured_ ? 0.9 * rtt_ms_ + 0.1 * rtt_ms : rtt_ms;
    rtt_measured_ = true;
}

double DelayController::additive_kbps_per_s(double rate_kbps) const {
    // One packet of the rate's typical size per response time: the packets
    // of a frame at 30 frames/s share its bits evenly.
    const double bits_per_frame = rate_kbps * 1000.0 / 30.0;
    const double packets_per_frame = std::max(1.0, std::ceil(bits_per_frame / (8.0 * 1200.0)));
    const double packet_kbits = bits_per_frame / packets_per_frame / 1000.0;
    return std::max(min_additive_kbps_per_s, packet_kbits * 1000.0 / (rtt_ms_ + increase_response_extra_ms));
}

Decision DelayController::decide(std::uint64_t ms, std::vector<Record> records, std::uint32_t cap) {
    auto allowed = [this](std::string_view reason) {
        return usage_ == Usage::Normal && loss_ < loss_hold_above && !reason.starts_with("loss");
    };
    if (records.empty()) {
        Decision d;
        d.rate_kbps = clamp_rate(rate_, cap);
        d.reason = last_feedback_ && ms - *last_feedback_ > stale_after_ms ? "stale" : "no-feedback";
        d.refine_allowed = allowed(d.reason);
        return d;  // counted as unchanged, whatever the clamp did
    }
    last_feedback_ = ms;

    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.ext_seq != b.ext_seq ? a.ext_seq < b.ext_seq : a.send_us < b.send_us;
    });
    if (!rate_window_start_ && std::ranges::any_of(records, &Record::received)) rate_window_start_ = ms;
    for (const auto& r : records) take(r);

    if (rate_window_start_ && ms - *rate_window_start_ >= rate_window_ms) {
        const double r = 8.0 * static_cast<double>(rate_window_bytes_) / static_cast<double>(ms - *rate_window_start_);
        incoming_ = incoming_ == 0 ? r : 0.5 * incoming_ + 0.5 * r;
        link_.note_incoming_kbps(incoming_);
        rate_window_bytes_ = 0;
        rate_window_start_ = ms;
    }

    if (!loss_window_start_) loss_window_start_ = ms;
    const bool by_count = loss_records_ >= loss_window_records;
    if (by_count || ms - *loss_window_start_ >= loss_window_ms) {
        if (!by_count && loss_records_ < loss_window_min_records) {
            loss_ = 0.5 * loss_;  // too few records to judge: let the estimate decay
        } else {
            // (1 - 0.7) as evaluated in double precision, 0.30000000000000004.
            loss_ = loss_smoothing * (static_cast<double>(loss_lost_) / static_cast<double>(loss_records_)) +
                    (1.0 - loss_smoothing) * loss_;
        }
        loss_records_ = loss_lost_ = 0;
        loss_window_start_ = ms;
        loss_fresh_ = true;
    }

    const Usage usage = overuse_seen_ ? Usage::Overuse : usage_;
    overuse_seen_ = false;

    const std::int32_t prev = rate_;
    const bool holddown = last_loss_cut_ && ms - *last_loss_cut_ < loss_holddown_ms;
    const double dt = last_decision_ ? std::min(static_cast<double>(ms - *last_decision_) / 1000.0, 1.0) : 0.1;
    last_decision_ = ms;

    double proposal = prev;
    std::string_view reason;
    if (usage == Usage::Underuse) {
        last_kind_ = Kind::underuse_or_holddown;
        reason = "underuse";
    } else if (usage == Usage::Overuse && last_kind_ == Kind::overuse && !backs_off_again(ms, prev, cap)) {
        reason = "hold";
    } else if (usage == Usage::Overuse) {
        feed_capacity(backoff_base(prev));
        rate_ = backoff_rate(prev, cap);
        proposal = rate_;
        last_kind_ = Kind::overuse;
        last_backoff_ = ms;
        reason = "overuse";
    } else if (holddown) {
        last_kind_ = Kind::underuse_or_holddown;
        reason = "loss-holddown";
    } else {
        last_kind_ = Kind::increase;
        // A link that carries more than the estimate expects has changed:
        // the estimate goes, and the rate grows multiplicatively again.
        if (capacity_ && incoming_ > capacity_->mean + capacity_band())
            capacity_.reset();
        if (capacity_ && prev >= capacity_->mean - capacity_band()) {
            proposal = prev + additive_kbps_per_s(prev) * dt;
            reason = "increase-additive";
        } else {
            proposal = prev * std::pow(mult_per_s, dt);
            reason = "increase-mult";
        }
        if (incoming_ > 0) proposal = std::min(proposal, std::max(1.5 * incoming_ + 100, static_cast<double>(prev)));
        proposal = clamp_rate(proposal, cap);
    }

    // One loss figure gets one answer, and a cut waits until the previous
    // one can have shown in the feedback: the smoothed figure stays above
    // the line for several refreshes after a single burst.
    const bool may_cut =
        loss_fresh_ && (!last_loss_cut_ || static_cast<double>(ms - *last_loss_cut_) >= rtt_ms_ + loss_response_extra_ms);
    loss_fresh_ = false;
    std::int32_t rate = 0;
    if (loss_ > loss_cut_above && may_cut) {
        // A decision cuts once: after an overuse back-off the loss cut is
        // taken from the rate before it, and the lower of the two stands.
        const double base = reason == "overuse" ? prev : proposal;
        const std::int32_t candidate =
            std::min(clamp_rate(std::min(1 - 0.5 * loss_, overuse_backoff) * base, cap), clamp_rate(proposal, cap));
        if (candidate < proposal) {
            last_loss_cut_ = ms;
            if (incoming_ > 0) feed_capacity(incoming_);
            rate = candidate;
            reason = "loss";
        } else {
            rate = clamp_rate(proposal, cap);
        }
    } else if (loss_ > loss_hold_above && reason.starts_with("increase")) {
        rate = clamp_rate(prev, cap);
        reason = "loss-hold";
    } else {
        rate = clamp_rate(proposal, cap);
    }
    rate_ = rate;

    Decision d;
    d.rate_kbps = rate;
    d.reason = reason;
    d.changed = rate != prev;
    d.refine_allowed = allowed(reason);
    return d;
}

std::string change_line(const Figures& f) {
    return fmt::format("[gcc] {} -> {} kbps fps={} (usage={} meas={:.0f} rx_fps={:.1f} enc_fps={:.1f} jb={}ms "
                       "loss={:.1f}% cap={} q={})",
                       f.reason, f.rate_kbps, f.shown_fps, usage_name(f.usage), f.meas_kbps, f.rx_fps, f.enc_fps, f.jb,
                       f.loss_pct, f.cap, f.q);
}

std::string hold_line(const Figures& f) {
    return fmt::format("[gcc] hold {} kbps fps={} (usage={} meas={:.0f} rx_fps={:.1f} enc_fps={:.1f} jb={}ms "
                       "loss={:.1f}% cap={})",
                       f.rate_kbps, f.shown_fps, usage_name(f.usage), f.meas_kbps, f.rx_fps, f.enc_fps, f.jb,
                       f.loss_pct, f.cap);
}

std::string rate_report(const Figures& f) {
    using host::json_one_decimal;
    const double meas = std::isfinite(f.meas_kbps) ? std::round(f.meas_kbps) : 0;
    return fmt::format(R"({{"cap":{},"cc":"gcc","cpu_ms":{},"enc_fps":{},"ev":"{}","fps":{},"jb":{},"kbps":{},)"
                       R"("lossPct":{},"lost":{},"meas":{},"prio":"","pulled":{},"px":"{}x{}","q":{},"reason":"{}",)"
                       R"("refine":{},"rx_fps":{},"t":"abr","usage":"{}"}})",
                       f.cap, json_one_decimal(f.cpu_ms), json_one_decimal(f.enc_fps), f.ev, f.shown_fps, f.jb,
                       f.rate_kbps, json_one_decimal(f.loss_pct), f.lost, static_cast<std::int64_t>(meas),
                       json_one_decimal(f.pulled), f.px.width, f.px.height, f.q, f.reason, f.refine,
                       json_one_decimal(f.rx_fps), usage_name(f.usage));
}

}  // namespace quorlink_desktop::gcc
