#include "host/rate/loss_rate.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quorlink_desktop::host {

namespace {

constexpr std::uint64_t stale_after_ms = 6000;
constexpr std::uint64_t change_hold_ms = 3000;
constexpr std::uint32_t bad_lost = 5;
constexpr float min_judged_fps = 10;
constexpr std::uint32_t max_level = 4;
constexpr std::uint32_t good_base = 3;
constexpr std::uint32_t bad_to_cut = 2;
// Single precision, as the reports are: 1.1 is 1.100000023841858 and 0.7 is
// 0.699999988079071 here, which decides where a step lands.
constexpr float probe_factor = 1.1f;
constexpr float cut_factor = 0.7f;
constexpr std::int32_t loss_half_rate_below_kbps = 3000;
constexpr std::uint64_t hold_log_every = 5;

std::uint32_t divisor_for(std::int32_t kbps) { return kbps < loss_half_rate_below_kbps ? 2 : 1; }

}  // namespace

std::string LossRate::report(std::string_view ev, std::int32_t kbps, std::uint32_t fps, std::string_view reason,
                             std::uint32_t lost, float rx_fps, float enc_fps, std::uint32_t jb, std::uint32_t cap) {
    return fmt::format(R"({{"t":"abr","ev":"{}","kbps":{},"fps":{},"reason":"{}","lost":{},"rx_fps":{:.1f},)"
                       R"("enc_fps":{:.1f},"jb":{},"cap":{}}})",
                       ev, kbps, fps, reason, lost, rx_fps, enc_fps, jb, cap);
}

void LossRate::start_from(std::int32_t delay_rate_kbps, std::uint32_t cap_kbps) {
    const std::int64_t from = std::max<std::int64_t>(delay_rate_kbps, floor_kbps);
    target_ = static_cast<std::int32_t>(std::min<std::int64_t>(cap_kbps, from));
}

LossRate::Output LossRate::tick(const Inputs& in, const LogFn& log, const ReportSender& reports) {
    auto send = [&](std::string text) { (void)reports.try_send(std::move(text)); };
    const std::uint64_t ms = in.ms;
    const float enc_fps =
        static_cast<float>(in.frames) / (static_cast<float>(ms - last_tick_) / 1000.0f);
    if (in.report.reports > last_report_count_) {
        last_report_count_ = in.report.reports;
        last_new_report_ = ms;
    }
    if (in.report.reports == 0) {
        last_tick_ = ms;
        return {};
    }
    if (!active_logged_) log("[abr] active: viewer stats flowing");

    const std::uint64_t age = ms - last_new_report_;
    const float rx_fps = static_cast<float>(in.report.fps_x10) / 10.0f;
    const std::uint32_t lost = in.report.lost, jb = in.report.jb;
    const std::int64_t cap = in.cap_kbps;
    if (target_ == 0) target_ = static_cast<std::int32_t>(std::min<std::int64_t>(cap, cold_start_kbps));
    if (target_ > cap) target_ = static_cast<std::int32_t>(cap);

    if (age > stale_after_ms) {
        good_ = bad_ = 0;
        if (!stale_logged_) {
            stale_logged_ = true;
            log(fmt::format("[abr] viewer stats stale >6s - holding at {} kbps", target_));
        }
    } else {
        stale_logged_ = false;
        const bool hold_ok = !changed_before_ || ms - last_change_ >= change_hold_ms;
        const bool bad = lost >= bad_lost || (enc_fps >= min_judged_fps && rx_fps < 0.5f * enc_fps);
        bool acted = false;
        if (!bad) {
            ++good_;
            bad_ = 0;
            const std::uint32_t needed = good_base << std::min(level_, max_level);
            if (good_ >= needed && target_ < cap && hold_ok) {
                const float stepped = std::floor(static_cast<float>(target_) * probe_factor);
                if (stepped >= static_cast<float>(cap)) level_ = 0;
                target_ = static_cast<std::int32_t>(std::min(static_cast<float>(cap), stepped));
                good_ = 0;
                changed_before_ = just_probed_ = true;
                last_change_ = ms;
                const std::uint32_t fps = in.fps / divisor_for(target_);
                log(fmt::format("[abr] probe -> {} kbps fps={} (lost={} rx_fps={:.1f} enc_fps={:.1f} jb={}ms cap={})",
                                 target_, fps, lost, rx_fps, enc_fps, jb, cap));
                send(report("probe", target_, fps, "", lost, rx_fps, enc_fps, jb, in.cap_kbps));
                acted = true;
            }
        } else {
            good_ = 0;
            if (just_probed_) {
                // The probe failed: the next one waits for a longer good run.
                just_probed_ = false;
                level_ = std::min(level_ + 1, max_level);
            }
            ++bad_;
            if (target_ > floor_kbps && bad_ >= bad_to_cut && hold_ok) {
                const float cut = std::floor(static_cast<float>(target_) * cut_factor);
                target_ = std::max(static_cast<std::int32_t>(cut), floor_kbps);
                bad_ = 0;
                changed_before_ = true;
                last_change_ = ms;
                const std::string_view reason = lost >= bad_lost ? "loss" : "rx-deficit";
                const std::uint32_t fps = in.fps / divisor_for(target_);
                log(fmt::format(
                    "[abr] cut -> {} kbps fps={} (reason={} lost={} rx_fps={:.1f} enc_fps={:.1f} jb={}ms cap={})",
                    target_, fps, reason, lost, rx_fps, enc_fps, jb, cap));
                send(report("cut", target_, fps, reason, lost, rx_fps, enc_fps, jb, in.cap_kbps));
                acted = true;
            }
        }
        if (!acted) {
            ++hold_windows_;
            if (hold_windows_ % hold_log_every == 0) {
                const std::uint32_t fps = in.fps / (in.divisor == 0 ? 1 : in.divisor);
                log(fmt::format("[abr] hold {} kbps fps={} (lost={} rx_fps={:.1f} enc_fps={:.1f} jb={}ms cap={})",
                                 target_, fps, lost, rx_fps, enc_fps, jb, cap));
                send(report("hold", target_, fps, "", lost, rx_fps, enc_fps, jb, in.cap_kbps));
            }
        }
    }

    active_logged_ = true;
    last_tick_ = ms;
    return Output{true, target_, divisor_for(target_)};
}

}  // namespace quorlink_desktop::host
