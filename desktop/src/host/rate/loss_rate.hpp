// The loss-based rate controller: every 2 s it judges the last window of the
// viewer's receive reports as good or bad, cuts the target by 30 % after two
// bad windows and probes 10 % higher after a run of good ones, the run
// growing after failed probes. Pure logic on an injected clock (ms since the
// encode thread started); its lines and "abr" reports go to the sinks each
// tick is given. Used on the encode thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/host_log.hpp"
#include "host/rate/rate.hpp"

namespace quorlink_desktop::host {

// One read of the viewer's report (relaxed loads: may mix two reports).
struct ReportFigures {
    std::uint64_t reports = 0;
    std::uint32_t fps_x10 = 0;
    std::uint32_t lost = 0;
    std::uint32_t jb = 0;
};

class LossRate {
public:
    static constexpr std::uint64_t tick_interval_ms = 2000;
    static constexpr std::int32_t floor_kbps = 1000;
    // A cold start's target, below the cap: the first windows then carry
    // pictures on a narrow link instead of losing most of them.
    static constexpr std::int32_t cold_start_kbps = 2500;

    struct Inputs {
        std::uint64_t ms = 0;
        std::uint32_t cap_kbps = 0;
        std::uint32_t fps = 30;
        std::uint64_t frames = 0;    // submitted since the previous tick
        std::uint32_t divisor = 1;   // the loop's current frame divisor
        ReportFigures report;
    };
    struct Output {
        bool acted = false;          // false: no report yet, rate and divisor untouched
        std::int32_t rate_kbps = 0;
        std::uint32_t divisor = 1;   // 2 below 3000 kbps
    };

    // Handing over from the delay-based controller: the target starts at
    // min(cap, max(delay rate, 1000)).
    void start_from(std::int32_t delay_rate_kbps, std::uint32_t cap_kbps);

    // Reports are queued without waiting; a full or closed channel drops them.
    Output tick(const Inputs& in, const LogFn& log, const ReportSender& reports);

    std::int32_t target() const { return target_; }
    std::uint32_t level() const { return level_; }
    std::uint64_t last_tick() const { return last_tick_; }

    // The "abr" report, keys in this fixed order.
    static std::string report(std::string_view ev, std::int32_t kbps, std::uint32_t fps, std::string_view reason,
                              std::uint32_t lost, float rx_fps, float enc_fps, std::uint32_t jb, std::uint32_t cap);

private:
    std::int32_t target_ = 0;
    std::uint32_t good_ = 0;
    std::uint32_t bad_ = 0;
    std::uint32_t level_ = 0;
    bool changed_before_ = false;
    bool just_probed_ = false;
    bool stale_logged_ = false;
    std::uint64_t last_change_ = 0;
    std::uint64_t hold_windows_ = 0;
    std::uint64_t last_report_count_ = 0;
    std::uint64_t last_new_report_ = 0;
    bool active_logged_ = false;
    std::uint64_t last_tick_ = 0;
};

}  // namespace quorlink_desktop::host
