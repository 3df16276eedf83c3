#include "rc_net/cc.hpp"

#include <algorithm>

namespace rc_net::cc {

namespace {
constexpr std::uint64_t wrap = 65536;
constexpr std::int64_t delta_unit_us = 250;
constexpr std::int64_t reference_unit_us = 64000;
}  // namespace

std::vector<PacketFeedback> FeedbackSink::drain() {
    std::vector<PacketFeedback> out;
    std::lock_guard lock(mu_);
    out.swap(records_);
    return out;
}

void FeedbackSink::append(std::span<const PacketFeedback> records) {
    if (records.empty()) return;
    total_.fetch_add(records.size(), std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    records_.insert(records_.end(), records.begin(), records.end());
    if (records_.size() > capacity)
        records_.erase(records_.begin(), records_.end() - static_cast<std::ptrdiff_t>(capacity));
}

std::uint64_t SendHistory::record(std::uint16_t seq, std::uint64_t send_us, std::uint32_t size) {
    std::uint64_t c = seq;
    if (highest) {
        c = (*highest & ~std::uint64_t{0xFFFF}) | seq;
        if (c + 32768 < *highest) c += wrap;
        highest = std::max(*highest, c);
    } else {
        highest = c;
    }
    sent[c] = Entry{send_us, size};
    while (sent.size() > capacity) sent.erase(sent.begin());
    return c;
}

std::uint64_t SendHistory::unwrap_base(std::uint16_t base) const {
    if (!highest) return base;
    const std::uint64_t h = *highest;
    const std::uint64_t c = (h & ~std::uint64_t{0xFFFF}) | base;
    const auto dist = [h](std::uint64_t x) { return x > h ? x - h : h - x; };
    std::uint64_t best = c;
    if (c >= wrap && dist(c - wrap) <= dist(c)) best = c - wrap;  // a tie goes to the lower one
    if (dist(c + wrap) < dist(best) && dist(c + wrap) < dist(c)) best = c + wrap;
    return best;
}

Result<TwccFeedback> parse_twcc_fci(std::span<const std::uint8_t> fci) {
    if (fci.size() < 8) return fail("transport-wide feedback shorter than its header");
    TwccFeedback fb;
    fb.base_seq = static_cast<std::uint16_t>((fci[0] << 8) | fci[1]);
    fb.status_count = static_cast<std::uint16_t>((fci[2] << 8) | fci[3]);
    fb.reference_time = (static_cast<std::uint32_t>(fci[4]) << 16) | (fci[5] << 8) | fci[6];
    fb.fb_count = fci[7];
    std::size_t off = 8;
    fb.statuses.reserve(fb.status_count);
    while (fb.statuses.size() < fb.status_count) {
        if (off + 2 > fci.size()) return fail("transport-wide feedback truncated in its status chunks");
        const std::uint16_t chunk = static_cast<std::uint16_t>((fci[off] << 8) | fci[off + 1]);
        off += 2;
        if (!(chunk & 0x8000)) {  // run length: 2-bit symbol, 13-bit run
            const auto sym = static_cast<std::uint8_t>((chunk >> 13) & 3);
            const std::size_t run = chunk & 0x1FFF;
            if (sym == 3 && run > 0) return fail("transport-wide feedback uses the reserved status");
            for (std::size_t i = 0; i < run && fb.statuses.size() < fb.status_count; ++i)
                fb.statuses.push_back(static_cast<Status>(sym));
        } else if (!(chunk & 0x4000)) {  // status vector: 14 one-bit symbols
            for (int i = 13; i >= 0 && fb.statuses.size() < fb.status_count; --i)
                fb.statuses.push_back((chunk >> i) & 1 ? Status::small_delta : Status::not_received);
        } else {  // status vector: 7 two-bit symbols
            for (int i = 6; i >= 0 && fb.statuses.size() < fb.status_count; --i) {
                const auto sym = static_cast<std::uint8_t>((chunk >> (2 * i)) & 3);
                if (sym == 3) return fail("transport-wide feedback uses the reserved status");
                fb.statuses.push_back(static_cast<Status>(sym));
            }
        }
    }
    for (Status s : fb.statuses) {
        if (s == Status::small_delta) {
            if (off + 1 > fci.size()) return fail("transport-wide feedback truncated in its deltas");
            fb.deltas_us.push_back(delta_unit_us * fci[off]);
            off += 1;
        } else if (s == Status::large_delta) {
            if (off + 2 > fci.size()) return fail("transport-wide feedback truncated in its deltas");
            const auto d = static_cast<std::int16_t>((fci[off] << 8) | fci[off + 1]);
            fb.deltas_us.push_back(delta_unit_us * d);
            off += 2;
        }
    }
    return fb;
}

CcInterceptor::CcInterceptor(std::shared_ptr<FeedbackSink> sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    epoch_ = clock_();
}

std::uint64_t CcInterceptor::now_us() const {
    const auto d = clock_() - epoch_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void CcInterceptor::bind_local_stream(std::span<const HeaderExt> exts) {
    const std::uint8_t id = find_ext_id(exts, twcc_uri);
    if (id != 0) set_twcc_id(id);
}

void CcInterceptor::on_outgoing_rtp(std::span<const std::uint8_t> packet) {
    const std::uint8_t id = twcc_id();
    if (id == 0) return;
    auto v = parse_rtp(packet);
    if (!v) return;
    auto ext = find_header_ext(*v, id);
    if (!ext || ext->size() < 2) return;
    const auto seq = static_cast<std::uint16_t>(((*ext)[0] << 8) | (*ext)[1]);
    const std::uint64_t t = now_us();  // taken before the lock
    record_sent(seq, t, static_cast<std::uint32_t>(v->payload.size() + 12));
}

void CcInterceptor::record_sent(std::uint16_t seq, std::uint64_t send_us, std::uint32_t size) {
    std::lock_guard lock(history_mu_);
    history_.record(seq, send_us, size);
}

std::size_t CcInterceptor::on_feedback_fci(std::span<const std::uint8_t> fci) {
    auto fb = parse_twcc_fci(fci);
    if (!fb) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return on_feedback(*fb);
}

std::size_t CcInterceptor::on_feedback(const TwccFeedback& fb) {
    std::vector<PacketFeedback> records;
    {
        std::lock_guard lock(history_mu_);
        const std::uint64_t base = history_.unwrap_base(fb.base_seq);
        std::int64_t arrival = static_cast<std::int64_t>(fb.reference_time) * reference_unit_us;
        std::size_t next_delta = 0;
        for (std::size_t i = 0; i < fb.statuses.size(); ++i) {
            const bool received = fb.statuses[i] != Status::not_received;
            if (received) {
                if (next_delta >= fb.deltas_us.size()) break;
                arrival += fb.deltas_us[next_delta++];
            }
            auto it = history_.sent.find(base + i);
            if (it == history_.sent.end()) continue;
            records.push_back(PacketFeedback{base + i, it->second.send_us, std::max<std::int64_t>(arrival, 0),
                                             it->second.size, received});
        }
    }
    // The history lock is released before the sink's is taken.
    std::optional<std::uint64_t> newest_sent;
    for (const auto& r : records)
        if (r.received && (!newest_sent || r.send_us > *newest_sent)) newest_sent = r.send_us;
    if (newest_sent) {
        const std::uint64_t now = now_us();
        if (now >= *newest_sent) sink_->note_rtt_us(now - *newest_sent);
    }
    sink_->append(records);
    return records.size();
}

}  // namespace rc_net::cc
