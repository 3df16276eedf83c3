#include "host/capture/refine.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace quorlink_desktop::host {

namespace {

constexpr std::uint64_t small_frame_bytes = 2000;
constexpr std::uint64_t budget_bytes_per_kbps = 50;
constexpr std::uint64_t min_budget_bytes = 16000;
constexpr std::int32_t finest_qp = 27;  // a last quantizer below it is fine enough
constexpr std::uint32_t max_steps = 23;
constexpr std::uint64_t adopt_after_ms = 500;
constexpr double min_probe_kbps = 400;
constexpr double adopt_share = 0.85;
// The delay-based controller halves the frame rate below this rate.
constexpr std::int32_t delay_half_rate_below_kbps = 1500;

std::string some(std::optional<std::int32_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace

std::optional<Adoption> Refiner::new_content(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate) {
    // The window ends first, so that its line still says it overspent.
    std::optional<Adoption> adopted;
    if (active_) adopted = end_window(ms, enc, rate);
    still_since_.reset();
    over_budget_ = false;
    steps_ = small_count_ = back_offs_ = rung_ = 0;
    closed_ = false;
    return adopted;
}

std::optional<Adoption> Refiner::close(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate) {
    closed_ = true;
    if (active_) return end_window(ms, enc, rate);
    return std::nullopt;
}

std::optional<Adoption> Refiner::idle_tick(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate) {
    if (!rate.delay_based || !rate.allowed) return close(ms, enc, rate);
    if (!still_since_) still_since_ = ms;
    if (closed_ || ms - *still_since_ < still_after_ms) return std::nullopt;
    const std::int32_t kbps = std::max(rate.controller_kbps, 0);

    if (steps_ > 0) {
        // Checks on the last refine frame, on every idle tick until the next step.
        if (last_size_ != 0) small_count_ = last_size_ < small_frame_bytes ? small_count_ + 1 : 0;
        const std::uint64_t budget =
            std::max(budget_bytes_per_kbps * static_cast<std::uint64_t>(kbps), min_budget_bytes);
        if (last_size_ > budget) {
            over_budget_ = true;
            if (rung_ == 0) return close(ms, enc, rate);
            ++back_offs_;
            last_step_ = ms;
            return std::nullopt;
        }
        auto qp = enc.last_qp();
        if (small_count_ > 1 || (qp && *qp < finest_qp) || steps_ > max_steps) return close(ms, enc, rate);
        if (ms - last_step_ < step_every_ms) return std::nullopt;
    }
    step(ms, enc, rate, kbps);
    return std::nullopt;
}

void Refiner::step(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate, std::int32_t kbps) {
    const std::int64_t rung = std::max<std::int64_t>(std::int64_t{std::min<std::uint32_t>(steps_, 5)} - back_offs_, 0);
    rung_ = static_cast<std::uint32_t>(rung);
    std::int64_t target = kbps;
    if (steps_ > 0) {
        const std::int64_t four = std::min<std::int64_t>(4 * std::int64_t{kbps}, std::numeric_limits<std::int32_t>::max());
        target = std::max<std::int64_t>(kbps, std::min<std::int64_t>(rate.cap_kbps, four));
    }
    const std::int32_t q = ladder[rung_];
    last_step_ = ms;
    ++steps_;
    active_ = true;

    if (!enc.can_encode()) return;
    if (auto r = enc.set_max_q(q); !r) log(fmt::format("[refine] set_max_q({}) failed: {}", q, r.error().message));
    if (target > 0 && enc.bitrate() != static_cast<std::uint64_t>(target))
        (void)enc.set_bitrate(static_cast<std::uint32_t>(target));
    auto encoded = enc.encode_last();
    if (!encoded) {
        log(fmt::format("[refine] encode failed: {}", encoded.error().message));
        return;
    }
    last_size_ = *encoded;
    if (*encoded == 0) return;
    bytes_ += *encoded;
    if (++frames_ == 1) window_start_ = ms;
}

std::optional<Adoption> Refiner::end_window(std::uint64_t ms, RefineEncoder& enc, const RefineRate& rate) {
    active_ = false;
    if (enc.has_encoder()) {
        if (auto r = enc.set_max_q(base_max_q_); !r)
            log(fmt::format("[refine] set_max_q({}) failed: {}", base_max_q_, r.error().message));
        const std::uint32_t restore =
            rate.controller_kbps > 0 ? std::min(rate.cap_kbps, static_cast<std::uint32_t>(rate.controller_kbps)) : rate.cap_kbps;
        if (restore >= 1 && restore != enc.bitrate()) (void)enc.set_bitrate(restore);
    }
    std::optional<Adoption> adopted;
    if (frames_ > 0) {
        const std::uint64_t duration = std::max<std::uint64_t>(ms - window_start_, 1);
        const double probe = rate.incoming_kbps;
        if (frames_ >= 2 && ms - window_start_ >= adopt_after_ms && rate.delay_based && rate.allowed &&
            probe >= min_probe_kbps && rate.adopt) {
            const double candidate = std::min(adopt_share * probe, static_cast<double>(rate.cap_kbps));
            if (candidate > rate.current_kbps) {
                std::int32_t set = rate.adopt(candidate, probe);
                adopted = Adoption{set, set < delay_half_rate_below_kbps ? 2u : 1u};
            }
        }
        log(fmt::format("[refine] window done: {} frames {}B in {}ms (q={} probe={:.0f}kbps adopted={}{})", frames_,
                        bytes_, duration, some(enc.last_qp()), probe,
                        some(adopted ? std::optional(adopted->kbps) : std::nullopt), over_budget_ ? " OVERSPENT" : ""));
    }
    frames_ = bytes_ = last_size_ = 0;
    enc.forget_qp();
    return adopted;
}

}  // namespace quorlink_desktop::host
