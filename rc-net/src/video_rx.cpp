#include "rc_net/video_rx.hpp"

#include <cstdlib>

#include "rc_net/log.hpp"

namespace rc_net {

void SeqTracker::on_seq(std::uint16_t seq, std::chrono::steady_clock::time_point now, RxCounters& c) {
    constexpr auto r = std::memory_order_relaxed;
    if (!expected_) {
        expected_ = static_cast<std::uint16_t>(seq + 1);
        return;
    }
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *expected_));
    if (d == 0) {
        expected_ = static_cast<std::uint16_t>(seq + 1);
    } else if (d > 0) {
        if (!gap_since_) {
            gap_since_ = now;
            c.gaps.fetch_add(1, r);
        }
        missing_ += static_cast<std::uint32_t>(d);
        c.lost.fetch_add(static_cast<std::uint64_t>(d), r);
        expected_ = static_cast<std::uint16_t>(seq + 1);
    } else if (missing_ > 0) {
        // A missing packet arriving late (or any older packet) while a gap is open.
        --missing_;
        c.lost.fetch_sub(1, r);
        if (missing_ == 0) gap_since_.reset();
    }
}

bool SeqTracker::gap_overdue(std::chrono::steady_clock::time_point now) const {
    return gap_since_ && now - *gap_since_ >= gap_pli_after;
}

void SeqTracker::close_gap() {
    gap_since_.reset();
    missing_ = 0;
}

VideoReceiver::VideoReceiver(std::shared_ptr<RxCounters> counters, std::shared_ptr<PliGate> gate, Hooks hooks,
                             SteadyClock clock)
    : counters_(std::move(counters)), gate_(std::move(gate)), hooks_(std::move(hooks)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    last_log_ = clock_();
}

bool VideoReceiver::on_packet(std::span<const std::uint8_t> packet) {
    auto v = parse_rtp(packet);
    if (!v) {
        // Not counted as a received packet: it is not RTP at all.
        ++malformed_rtp_;
        return true;
    }
    return on_packet(*v);
}

VideoReceiver::Place VideoReceiver::place(const RtpView& pkt) {
    if (!ssrc_) {
        ssrc_ = pkt.ssrc;
        if (hooks_.on_ssrc) hooks_.on_ssrc(pkt.ssrc);
        return Place::stream;
    }
    const bool other_ssrc = pkt.ssrc != *ssrc_;
    const auto expected = seq_.expected();
    const bool far_behind =
        !other_ssrc && expected &&
        static_cast<std::int16_t>(static_cast<std::uint16_t>(pkt.seq - *expected)) < -Vp8Assembler::late_window;
    if (!other_ssrc && !far_behind) {
        jump_.reset();
        return Place::stream;
    }
    // Reordering within a run of the jumped stream is still the same run.
    const bool carries_on = jump_ && jump_->ssrc == pkt.ssrc &&
                            std::abs(static_cast<std::int16_t>(static_cast<std::uint16_t>(pkt.seq - jump_->seq))) <=
                                64;
    if (carries_on) {
        ++jump_->run;
        if (static_cast<std::int16_t>(static_cast<std::uint16_t>(pkt.seq - jump_->seq)) > 0) jump_->seq = pkt.seq;
    } else {
        jump_ = Jump{pkt.ssrc, pkt.seq, 1};
    }
    if (jump_->run < resync_run) return other_ssrc ? Place::stranger : Place::aside;
    resync(pkt.ssrc);
    return Place::stream;
}

void VideoReceiver::resync(std::uint32_t ssrc) {
    constexpr auto r = std::memory_order_relaxed;
    if (ssrc != *ssrc_) {
        log("video stream moved from SSRC {:08x} to {:08x} -> following it, keyframe requested", *ssrc_, ssrc);
        ssrc_ = ssrc;
        if (hooks_.on_ssrc) hooks_.on_ssrc(ssrc);
    } else {
        log("video sequence jumped out of the window -> following it, keyframe requested");
    }
    // What the old stream left half-assembled can never complete.
    counters_->asm_dropped.fetch_add(asm_.buffered(), r);
    asm_ = Vp8Assembler{};
    seq_ = SeqTracker{};
    jump_.reset();
    pli_pending_ = true;
}

bool VideoReceiver::on_packet(const RtpView& pkt) {
    constexpr auto r = std::memory_order_relaxed;
    auto& c = *counters_;
    const auto now = clock_();
    const Place where = place(pkt);
    if (where == Place::stranger) return true;
    c.pkts.fetch_add(1, r);
    // Far behind the window: of no use to the assembler, and no late
    // arrival of a gap either.
    if (where == Place::aside) return true;
    seq_.on_seq(pkt.seq, now, c);

    if (seq_.gap_overdue(now) && gate_->allow()) {
        const std::uint32_t missing = seq_.missing();
        if (hooks_.send_pli && hooks_.send_pli()) {
            c.pli_sent.fetch_add(1, r);
            log("seq gap ({} pkts) unhealed {}ms -> PLI sent", missing, SeqTracker::gap_pli_after.count());
        }
        seq_.close_gap();
    }

    if (now - last_log_ >= log_interval) {
        last_log_ = now;
        log("video rx: pkts={} lost={} gaps={} asm_dropped={} pli_sent={}", c.pkts.load(r), c.lost.load(r),
            c.gaps.load(r), c.asm_dropped.load(r), c.pli_sent.load(r));
    }

    asm_.push(pkt);
    std::uint64_t drop_batch = 0;
    std::uint64_t frames_lost = 0;
    while (auto f = asm_.pop()) {
        if (f->dropped > f->padding) {
            const std::uint64_t n = f->dropped - f->padding;
            drop_batch += n;
            c.asm_dropped.fetch_add(n, r);
        }
        if (f->bytes.empty()) continue;
        if (!hooks_.deliver) return false;
        switch (hooks_.deliver(std::move(f->bytes))) {
        case Delivery::taken: break;
        case Delivery::dropped: ++frames_lost; break;
        case Delivery::gone: return false;
        }
    }

    if ((drop_batch != 0 || frames_lost != 0 || pli_pending_) && gate_->allow()) {
        if (hooks_.send_pli && hooks_.send_pli()) {
            c.pli_sent.fetch_add(1, r);
            if (drop_batch != 0)
                log("assembler dropped {} pkts -> PLI sent", drop_batch);
            else if (frames_lost != 0)
                log("{} frame(s) found no room in the incoming backlog -> PLI sent", frames_lost);
            else
                log("stream followed anew -> PLI sent");
        }
        pli_pending_ = false;
    }
    return true;
}

Result<bool> request_keyframe(std::uint32_t remote_ssrc, PliGate& gate, RxCounters& counters,
                              const std::function<Result<void>(std::uint32_t media_ssrc)>& write) {
    if (remote_ssrc == 0) return fail("no remote video track yet");
    if (!gate.allow()) return false;
    if (auto w = write(remote_ssrc); !w) return std::unexpected(w.error());
    const auto total = counters.pli_sent.fetch_add(1, std::memory_order_relaxed) + 1;
    log("keyframe requested (explicit) -> PLI sent (total {})", total);
    return true;
}

void on_pli_received(std::atomic<bool>& keyframe_requested, RxCounters& counters) {
    keyframe_requested.store(true);
    const auto total = counters.pli_received.fetch_add(1, std::memory_order_relaxed) + 1;
    log("PLI received (total {}) -> keyframe requested", total);
}

}  // namespace rc_net
