#include "rc_net/stats.hpp"

namespace rc_net {

RxStats RxCounters::snapshot() const {
    constexpr auto r = std::memory_order_relaxed;
    return RxStats{pkts.load(r), lost.load(r), gaps.load(r), asm_dropped.load(r), pli_sent.load(r),
                   pli_received.load(r), dc_received.load(r), incoming_dropped.load(r), frames.load(r)};
}

PliGate::PliGate(SteadyClock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool PliGate::allow() {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    if (last_grant_ && now - *last_grant_ < interval) return false;
    last_grant_ = now;
    return true;
}

}  // namespace rc_net
