#include "rc_net/vp8.hpp"

namespace rc_net {

std::optional<Vp8Descriptor> parse_vp8_descriptor(std::span<const std::uint8_t> p) {
    Vp8Descriptor d;
    std::size_t i = 0;
    if (p.size() < 1) return std::nullopt;
    const std::uint8_t b0 = p[i++];
    d.extended = b0 & 0x80;
    d.non_reference = b0 & 0x20;
    d.start = b0 & 0x10;
    d.pid = b0 & 0x07;
    if (d.extended) {
        if (i >= p.size()) return std::nullopt;
        const std::uint8_t x = p[i++];
        const bool has_i = x & 0x80, has_l = x & 0x40, has_t = x & 0x20, has_k = x & 0x10;
        if (has_i) {
            if (i >= p.size()) return std::nullopt;
            const std::uint8_t m = p[i++];
            if (m & 0x80) {
                if (i >= p.size()) return std::nullopt;
                d.picture_id = static_cast<std::uint16_t>(((m & 0x7F) << 8) | p[i++]);
                d.picture_id_15bit = true;
            } else {
                d.picture_id = m & 0x7F;
            }
        }
        if (has_l) {
            if (i >= p.size()) return std::nullopt;
            d.tl0_pic_idx = p[i++];
        }
        if (has_t || has_k) {
            if (i >= p.size()) return std::nullopt;
            const std::uint8_t tk = p[i++];
            if (has_t) {
                d.tid = static_cast<std::uint8_t>(tk >> 6);
                d.layer_sync = tk & 0x20;
            }
            if (has_k) d.key_idx = tk & 0x1F;
        }
    }
    if (i >= p.size()) return std::nullopt;  // a VP8 packet carries at least one payload byte
    d.size = i;
    return d;
}

std::int64_t Vp8Assembler::unwrap(std::uint16_t seq) {
    if (!newest_) return seq;
    const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*newest_)));
    return *newest_ + diff;
}

void Vp8Assembler::push(const RtpView& pkt) { push(pkt.seq, pkt.timestamp, pkt.marker, pkt.payload); }

void Vp8Assembler::push(std::uint16_t seq, std::uint32_t timestamp, bool marker,
                        std::span<const std::uint8_t> payload) {
    const std::int64_t u = unwrap(seq);
    if (!head_) head_ = u;
    if (u < *head_) {
        ++counters_.late;
        return;
    }
    if (packets_.contains(u)) {
        ++counters_.duplicates;
        return;
    }
    Packet p;
    p.timestamp = timestamp;
    p.marker = marker;
    if (payload.empty()) {
        p.padding = true;
    } else if (auto d = parse_vp8_descriptor(payload)) {
        p.frame_start = d->frame_start();
        p.data.assign(payload.begin() + static_cast<std::ptrdiff_t>(d->size), payload.end());
    } else {
        p.malformed = true;
        ++counters_.malformed;
    }
    packets_.emplace(u, std::move(p));
    if (!newest_ || u > *newest_) {
        newest_ = u;
        newest_ts_ = timestamp;
    }
}

void Vp8Assembler::drop_packet(std::map<std::int64_t, Packet>::iterator it) {
    ++dropped_;
    if (it->second.padding) ++padding_;
    packets_.erase(it);
}

// Gives up the frame at the head: drops its packets up to the next frame
// start that has arrived.
void Vp8Assembler::discard_head() {
    ++counters_.frames_discarded;
    if (auto it = packets_.find(*head_); it != packets_.end()) drop_packet(it);
    while (!packets_.empty()) {
        auto it = packets_.begin();
        if (it->second.frame_start && !it->second.malformed) {
            head_ = it->first;
            return;
        }
        drop_packet(it);
    }
    head_ = *newest_ + 1;
}

std::optional<Vp8Assembler::Frame> Vp8Assembler::pop() {
    while (head_ && !packets_.empty()) {
        auto it = packets_.find(*head_);
        bool blocked = false;
        if (it == packets_.end()) {
            blocked = true;
        } else if (it->second.padding) {
            drop_packet(it);
            ++*head_;
            continue;
        } else if (it->second.malformed || !it->second.frame_start) {
            discard_head();
            continue;
        } else {
            // Walk the frame: consecutive packets of one timestamp up to the marker.
            const std::uint32_t ts = it->second.timestamp;
            std::int64_t k = *head_;
            std::optional<std::int64_t> last;
            bool broken = false;
            for (auto cur = it;; ++k) {
                if (cur == packets_.end() || cur->first != k) {
                    blocked = true;
                    break;
                }
                const Packet& p = cur->second;
                if (k != *head_ && !p.padding && p.timestamp != ts) {
                    // The marker never came, but the next frame has begun
                    // right after: nothing of this one is missing.
                    if (p.frame_start && !p.malformed) last = k - 1;
                    else broken = true;
                    break;
                }
                if (p.malformed) {
                    broken = true;
                    break;
                }
                if (p.marker) {
                    last = k;
                    break;
                }
                ++cur;
            }
            if (broken) {
                discard_head();
                continue;
            }
            if (last) {
                Frame f;
                f.timestamp = ts;
                for (auto cur = packets_.find(*head_); cur != packets_.end() && cur->first <= *last;) {
                    if (cur->second.padding) {
                        ++dropped_;
                        ++padding_;
                    } else {
                        f.bytes.insert(f.bytes.end(), cur->second.data.begin(), cur->second.data.end());
                    }
                    cur = packets_.erase(cur);
                }
                head_ = *last + 1;
                f.dropped = dropped_;
                f.padding = padding_;
                dropped_ = padding_ = 0;
                ++counters_.frames;
                return f;
            }
        }
        if (!blocked) return std::nullopt;
        // Waiting for a packet: give the head frame up once it falls out of
        // the window, by sequence numbers or by RTP time.
        const bool too_far = *newest_ - *head_ >= late_window;
        const auto age = static_cast<std::int32_t>(newest_ts_ - packets_.begin()->second.timestamp);
        if (!too_far && age <= static_cast<std::int32_t>(max_delay_ticks)) return std::nullopt;
        discard_head();
    }
    return std::nullopt;
}

}  // namespace rc_net
