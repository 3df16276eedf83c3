// Receiving side of one data channel: text messages become Incoming::Input,
// binary messages are chunks of longer byte strings that are put back
// together into Incoming::Blob.
//
// Chunk format (every binary message of 8 bytes or more), little-endian:
//   bytes 0..3 msg_id, 4..5 chunk_index, 6..7 chunk_count, 8.. payload.
// The assembled message is the payloads of chunks 0..count-1 in index order.
//
// DcInbox is what the glue's message handler calls with each whole message,
// in arrival order. It keeps its own lock, so it may be called from any
// thread; each data channel gets its own DcInbox.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rc_net/incoming.hpp"

namespace rc_net {

inline constexpr std::size_t chunk_header_size = 8;

struct ChunkHeader {
    std::uint32_t msg_id = 0;
    std::uint16_t chunk_index = 0;
    std::uint16_t chunk_count = 0;
    bool operator==(const ChunkHeader&) const = default;
};

// None when the message is shorter than 8 bytes (no chunk).
std::optional<ChunkHeader> parse_chunk_header(std::span<const std::uint8_t> msg);

// Header followed by payload: what a sender of chunks writes.
std::vector<std::uint8_t> make_chunk(const ChunkHeader& h, std::span<const std::uint8_t> payload);

// What the reassembly of all the data channels of one session may hold at
// once: a peer that opens many channels cannot hold a message's worth in
// each. Thread safe.
class ReasmBudget {
public:
    static constexpr std::size_t default_limit = 64u << 20;
    explicit ReasmBudget(std::size_t limit = default_limit) : limit_(limit) {}
    // False, and nothing taken, when `n` more would pass the limit.
    bool take(std::size_t n) {
        std::size_t held = held_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ || held > limit_ - n) return false;
        } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_acq_rel));
        return true;
    }
    void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_acq_rel); }
    std::size_t held() const { return held_.load(std::memory_order_acquire); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
};

// Reassembly state of one data channel. Holds one message at a time: a chunk
// with another id abandons the message in progress and starts the new one.
// A chunk whose header cannot belong to a deliverable message (count 0, or
// index not below the message's count) is dropped and counted without
// touching the message in progress. Memory is bounded: a message whose held
// chunks would cost more than max_message_bytes, or more than the session's
// budget shared with its other channels has left, is abandoned and counted.
// A chunk costs its payload plus chunk_overhead, so that many empty or tiny
// chunks are bounded as well as a few large ones.
class Reasm {
public:
    static constexpr std::size_t max_message_bytes = 64u << 20;
    // What holding one chunk costs beside its payload: the map node and the
    // allocator's headers of the node and of the payload (about 100 bytes).
    static constexpr std::size_t chunk_overhead = 128;
    static constexpr std::size_t chunk_cost(std::size_t payload) { return payload + chunk_overhead; }

    explicit Reasm(std::shared_ptr<ReasmBudget> budget = std::make_shared<ReasmBudget>())
        : budget_(std::move(budget)) {}
    ~Reasm() { budget_->give(held_); }
    Reasm(const Reasm&) = delete;
    Reasm& operator=(const Reasm&) = delete;

    struct Counters {
        std::uint64_t short_messages = 0;  // binary messages under 8 bytes
        std::uint64_t bad_headers = 0;     // chunks dropped for their header
        std::uint64_t abandoned = 0;       // incomplete messages discarded
        std::uint64_t delivered = 0;
    };

    // One chunk; the assembled message when this chunk completes it.
    std::optional<std::vector<std::uint8_t>> push(const ChunkHeader& h,
                                                  std::span<const std::uint8_t> payload);
    // One whole binary data-channel message (header included).
    std::optional<std::vector<std::uint8_t>> push_message(std::span<const std::uint8_t> msg);

    Counters counters() const;

private:
    mutable std::mutex mu_;
    std::optional<std::uint32_t> msg_id_;
    std::uint16_t expected_ = 0;
    std::map<std::uint16_t, std::vector<std::uint8_t>> chunks_;
    std::size_t held_ = 0;  // the cost of the chunks held
    Counters counters_;
    std::shared_ptr<ReasmBudget> budget_;

    void drop_held();  // under mu_
};

// Per-channel message handling: one whole message in, what goes on the
// session's incoming channel out (none when the message is discarded: a text
// that is not an InputMsg, which includes the host's report lines on the
// viewer; a short binary message; a chunk that completes nothing).
class DcInbox {
public:
    explicit DcInbox(std::shared_ptr<ReasmBudget> budget = std::make_shared<ReasmBudget>()) : reasm_(std::move(budget)) {}
    std::optional<Incoming> on_text(std::string_view text);
    std::optional<Incoming> on_binary(std::span<const std::uint8_t> msg);

    std::uint64_t refused_texts() const { return refused_texts_.load(std::memory_order_relaxed); }
    Reasm::Counters reasm_counters() const { return reasm_.counters(); }

private:
    Reasm reasm_;
    std::atomic<std::uint64_t> refused_texts_{0};
};

}  // namespace rc_net
