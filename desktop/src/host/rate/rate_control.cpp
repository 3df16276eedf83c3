#include "host/rate/rate_control.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config.hpp"

namespace quorlink_desktop::host {

namespace {

ReportFigures read_report(const ViewerReport* r) {
    if (!r) return {};
    constexpr auto relaxed = std::memory_order_relaxed;
    return ReportFigures{r->reports.load(relaxed), r->fps_x10.load(relaxed), r->lost.load(relaxed),
                         r->jb.load(relaxed)};
}

void emit(const RateInputs& in, std::string_view line) {
    if (in.log && *in.log) (*in.log)(line);
}

void queue(const RateInputs& in, std::string text) {
    if (in.reports) (void)in.reports->try_send(std::move(text));
}

}  // namespace

CcKind parse_cc(std::optional<std::string_view> value) {
    return value && (*value == "abr" || *value == "ABR") ? CcKind::loss_based : CcKind::delay_based;
}

CcKind cc_setting() {
    auto v = env_text("RC_CC");
    return parse_cc(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

std::unique_ptr<RateControl> make_rate_control(CcKind kind) { return std::make_unique<AdaptiveRate>(kind); }

std::uint32_t AdaptiveRate::cap_kbps(Size out, std::uint32_t capture_height) {
    return kind_ == CcKind::delay_based ? delay_cap_kbps(out, relay_) : loss_cap_kbps(out, capture_height);
}

std::uint32_t AdaptiveRate::start_kbps(std::uint32_t cap_kbps) {
    return std::min<std::uint32_t>(cap_kbps, gcc::DelayController::initial_rate_kbps);
}

void AdaptiveRate::tick(const RateInputs& in, RateDecision& decision) {
    if (kind_ == CcKind::delay_based && in.cap_kbps > 0 &&
        (!delay_last_ms_ || in.ms - *delay_last_ms_ >= delay_tick_ms))
        delay_tick(in, decision);
    // After a fallback the loss-based tick may run in the same loop tick.
    if (kind_ == CcKind::loss_based && in.cap_kbps >= 1 && in.ms - loss_.last_tick() >= LossRate::tick_interval_ms)
        loss_tick(in, decision);
}

void AdaptiveRate::delay_tick(const RateInputs& in, RateDecision& decision) {
    std::vector<rc_net::cc::PacketFeedback> records;
    std::uint64_t total = 0;
    if (in.feedback) {
        records = in.feedback->drain();
        total = in.feedback->total_seen();
    }
    delay_last_ms_ = in.ms;
    const bool waited = in.first_sent_ms && in.ms - *in.first_sent_ms >= fallback_after_ms;
    if (total == 0 && waited && !fallen_back_) {
        // The tick may come late; the line names the rule, not the clock.
        emit(in, fmt::format("[cc] no TWCC feedback after {}ms - falling back to abr", fallback_after_ms));
        queue(in, std::string(gcc::fallback_report));
        loss_.start_from(static_cast<std::int32_t>(decision.rate_kbps), in.cap_kbps);
        kind_ = CcKind::loss_based;
        fallen_back_ = true;
        return;
    }

    if (auto rtt = in.feedback ? in.feedback->rtt_us() : std::nullopt)
        gcc_.note_rtt_ms(static_cast<double>(*rtt) / 1000.0);
    const gcc::Decision d = gcc_.decide(in.ms, std::move(records), in.cap_kbps);
    decision.rate_kbps = static_cast<std::uint32_t>(d.rate_kbps);
    decision.divisor = d.rate_kbps < half_rate_below_kbps ? 2 : 1;
    decision.refine_allowed = d.refine_allowed;
    const auto link = gcc_.link_kbps();
    decision.link_kbps = link ? static_cast<std::uint32_t>(*link) : 0;

    const bool log_it = d.changed || ++hold_count_ % hold_log_every == 0;
    if (!log_it) return;  // the report window keeps running

    const ReportFigures rep = read_report(in.report);
    const double window_s = static_cast<double>(in.ms - window_start_ms_) / 1000.0;
    const std::uint64_t pulled = in.delivered >= window_delivered_base_ ? in.delivered - window_delivered_base_ : 0;
    gcc::Figures f;
    f.ev = d.changed ? d.reason : std::string_view("hold");
    f.reason = d.reason;
    f.rate_kbps = d.rate_kbps;
    f.shown_fps = in.fps / decision.divisor;
    f.usage = gcc_.usage();
    f.meas_kbps = gcc_.incoming_kbps();
    f.rx_fps = static_cast<float>(rep.fps_x10) / 10.0f;
    f.enc_fps = window_s > 0 ? static_cast<double>(window_frames_) / window_s : 0;
    f.pulled = window_s > 0 ? static_cast<double>(pulled) / window_s : 0;
    f.jb = rep.jb;
    f.lost = rep.lost;
    f.loss_pct = 100 * gcc_.loss();
    f.cap = in.cap_kbps;
    f.q = in.last_qp.value_or(-1);
    f.cpu_ms = in.cost_avg_ms;
    f.px = in.last_size;
    f.refine = in.refine_steps;
    emit(in, d.changed ? gcc::change_line(f) : gcc::hold_line(f));
    queue(in, gcc::rate_report(f));
    window_frames_ = 0;
    window_start_ms_ = in.ms;
    window_delivered_base_ = in.delivered;
}

void AdaptiveRate::loss_tick(const RateInputs& in, RateDecision& decision) {
    LossRate::Inputs li;
    li.ms = in.ms;
    li.cap_kbps = in.cap_kbps;
    li.fps = in.fps;
    li.frames = window_frames_;
    li.divisor = decision.divisor;
    li.report = read_report(in.report);
    static const LogFn no_log = [](std::string_view) {};
    static const ReportSender no_reports;
    auto out = loss_.tick(li, in.log && *in.log ? *in.log : no_log, in.reports ? *in.reports : no_reports);
    window_frames_ = 0;
    if (!out.acted) return;
    decision.rate_kbps = static_cast<std::uint32_t>(out.rate_kbps);
    decision.divisor = out.divisor;
    // Refinement runs only with the delay-based controller.
    decision.refine_allowed = false;
}

}  // namespace quorlink_desktop::host
