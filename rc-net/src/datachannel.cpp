#include "rc_net/datachannel.hpp"

namespace rc_net {

namespace {
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
}  // namespace

std::optional<ChunkHeader> parse_chunk_header(std::span<const std::uint8_t> msg) {
    if (msg.size() < chunk_header_size) return std::nullopt;
    return ChunkHeader{le32(msg.data()), le16(msg.data() + 4), le16(msg.data() + 6)};
}

std::vector<std::uint8_t> make_chunk(const ChunkHeader& h, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(chunk_header_size + payload.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(h.msg_id >> (8 * i));
    out[4] = static_cast<std::uint8_t>(h.chunk_index);
    out[5] = static_cast<std::uint8_t>(h.chunk_index >> 8);
    out[6] = static_cast<std::uint8_t>(h.chunk_count);
    out[7] = static_cast<std::uint8_t>(h.chunk_count >> 8);
    std::copy(payload.begin(), payload.end(), out.begin() + chunk_header_size);
    return out;
}

void Reasm::drop_held() {
    budget_->give(held_);
    chunks_.clear();
    held_ = 0;
}

std::optional<std::vector<std::uint8_t>> Reasm::push(const ChunkHeader& h,
                                                     std::span<const std::uint8_t> payload) {
    std::lock_guard lock(mu_);
    const bool same = msg_id_ && *msg_id_ == h.msg_id;
    // A later chunk of the same message is judged by the count its first
    // chunk gave; a chunk that could never be part of a delivered message is
    // dropped before it can disturb the message in progress.
    const std::uint16_t count = same ? expected_ : h.chunk_count;
    if (count == 0 || h.chunk_index >= count) {
        ++counters_.bad_headers;
        return std::nullopt;
    }
    if (!same) {
        if (!chunks_.empty()) ++counters_.abandoned;
        msg_id_ = h.msg_id;
        expected_ = h.chunk_count;
        drop_held();
    }
    // Charged before anything is stored, the bookkeeping too: empty chunks
    // are not free.
    auto slot = chunks_.find(h.chunk_index);
    const std::size_t old_cost = slot == chunks_.end() ? 0 : chunk_cost(slot->second.size());
    const std::size_t new_cost = chunk_cost(payload.size());
    const bool fits = held_ - old_cost + new_cost <= max_message_bytes &&
                      (new_cost <= old_cost || budget_->take(new_cost - old_cost));
    if (!fits) {
        // Too large to hold, for this channel or the session: give the whole message up.
        ++counters_.abandoned;
        drop_held();
        msg_id_.reset();
        return std::nullopt;
    }
    if (new_cost < old_cost) budget_->give(old_cost - new_cost);
    held_ = held_ - old_cost + new_cost;
    if (slot == chunks_.end()) chunks_.emplace(h.chunk_index, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    else slot->second.assign(payload.begin(), payload.end());
    if (chunks_.size() != expected_) return std::nullopt;
    // Every index below the count is held (indices at or above it are refused).
    std::vector<std::uint8_t> out;
    out.reserve(held_ - chunks_.size() * chunk_overhead);
    for (auto& [idx, bytes] : chunks_) out.insert(out.end(), bytes.begin(), bytes.end());
    drop_held();
    ++counters_.delivered;
    return out;
}

std::optional<std::vector<std::uint8_t>> Reasm::push_message(std::span<const std::uint8_t> msg) {
    auto h = parse_chunk_header(msg);
    if (!h) {
        std::lock_guard lock(mu_);
        ++counters_.short_messages;
        return std::nullopt;
    }
    return push(*h, msg.subspan(chunk_header_size));
}

Reasm::Counters Reasm::counters() const {
    std::lock_guard lock(mu_);
    return counters_;
}

std::optional<Incoming> DcInbox::on_text(std::string_view text) {
    auto msg = decode_input(text);
    if (!msg) {
        refused_texts_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    return Incoming{Incoming::Input{std::move(*msg)}};
}

std::optional<Incoming> DcInbox::on_binary(std::span<const std::uint8_t> msg) {
    auto blob = reasm_.push_message(msg);
    if (!blob) return std::nullopt;
    return Incoming{Incoming::Blob{std::move(*blob)}};
}

}  // namespace rc_net
