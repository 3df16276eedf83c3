// Transport-wide congestion feedback for the host's rate control.
//
// CcInterceptor notes the transport-wide sequence number, send time and size
// of every outgoing RTP packet (on_outgoing_rtp, from a pad probe after the
// sequence number is stamped and before encryption) and turns each incoming
// transport-wide feedback FCI (on_feedback_fci, from rtpsession's
// on-feedback-rtcp with type 205 / fbtype 15) into PacketFeedback records
// in the connection's FeedbackSink, which the host's encode thread drains.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rc_net/error.hpp"
#include "rc_net/rtp.hpp"

namespace rc_net::cc {

inline constexpr std::string_view twcc_uri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct PacketFeedback {
    std::uint64_t ext_seq = 0;    // transport-wide sequence number, unwrapped
    std::uint64_t send_us = 0;    // sender clock: microseconds since the interceptor was made
    std::int64_t arrival_us = 0;  // peer's feedback clock, never negative
    std::uint32_t size = 0;       // RTP payload bytes + 12
    bool received = false;        // false: reported lost
    bool operator==(const PacketFeedback&) const = default;
};

// Records not yet drained, newest 4,096 kept. Thread safe: appended from the
// RTCP streaming thread, drained from the host's encode thread.
class FeedbackSink {
public:
    static constexpr std::size_t capacity = 4096;

    // Every record appended since the previous drain, oldest first.
    std::vector<PacketFeedback> drain();
    // Records ever appended, those later trimmed included.
    std::uint64_t total_seen() const { return total_.load(std::memory_order_relaxed); }
    // The latest round trip: from sending the newest packet a feedback
    // reported to that feedback's arrival. None before the first.
    std::optional<std::uint64_t> rtt_us() const {
        const std::int64_t v = rtt_us_.load(std::memory_order_relaxed);
        return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
    }

    void append(std::span<const PacketFeedback> records);
    void note_rtt_us(std::uint64_t rtt) { rtt_us_.store(static_cast<std::int64_t>(rtt), std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::int64_t> rtt_us_{-1};
    std::mutex mu_;
    std::vector<PacketFeedback> records_;
};

// What was sent: unwrapped sequence number -> (send time, size); the 8,192
// highest kept. Not thread safe by itself (CcInterceptor locks it).
struct SendHistory {
    static constexpr std::size_t capacity = 8192;
    struct Entry {
        std::uint64_t send_us = 0;
        std::uint32_t size = 0;
    };
    std::optional<std::uint64_t> highest;
    std::map<std::uint64_t, Entry> sent;

    // Unwraps against `highest`, records, trims; returns the unwrapped number.
    std::uint64_t record(std::uint16_t seq, std::uint64_t send_us, std::uint32_t size);
    // Unwraps a feedback base sequence number (nearest to `highest`).
    std::uint64_t unwrap_base(std::uint16_t base) const;
};

// Packet status symbols of the feedback format.
enum class Status : std::uint8_t {
    not_received = 0,
    small_delta = 1,
    large_delta = 2,
};

// One parsed feedback FCI (draft-holmer-rmcat-transport-wide-cc-extensions-01,
// section 3.1): statuses cut to the status count, one delta per received
// status in microseconds.
struct TwccFeedback {
    std::uint16_t base_seq = 0;
    std::uint16_t status_count = 0;
    std::uint32_t reference_time = 0;  // 24 bits, units of 64 ms
    std::uint8_t fb_count = 0;
    std::vector<Status> statuses;
    std::vector<std::int64_t> deltas_us;
};

// Fails on FCI that is truncated (header, chunks or deltas) or that uses the
// reserved status symbol.
Result<TwccFeedback> parse_twcc_fci(std::span<const std::uint8_t> fci);

class CcInterceptor {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The epoch of send times is taken now (from `clock`).
    explicit CcInterceptor(std::shared_ptr<FeedbackSink> sink, Clock clock = {});

    // The outgoing stream was bound: takes the id of the transport-wide
    // extension among its negotiated extensions (last match wins; 0 = none).
    void bind_local_stream(std::span<const HeaderExt> exts);
    void set_twcc_id(std::uint8_t id) { twcc_id_.store(id, std::memory_order_relaxed); }
    std::uint8_t twcc_id() const { return static_cast<std::uint8_t>(twcc_id_.load(std::memory_order_relaxed)); }

    // One outgoing RTP packet (raw bytes). Packets without the negotiated
    // extension, or malformed ones, are not recorded.
    void on_outgoing_rtp(std::span<const std::uint8_t> packet);
    // Direct form, for callers that already parsed the packet.
    void record_sent(std::uint16_t seq, std::uint64_t send_us, std::uint32_t size);

    // One transport-wide feedback FCI; returns the number of records it added.
    // Malformed FCI is dropped and counted.
    std::size_t on_feedback_fci(std::span<const std::uint8_t> fci);
    std::size_t on_feedback(const TwccFeedback& fb);

    std::uint64_t malformed_feedback() const { return malformed_.load(std::memory_order_relaxed); }
    const std::shared_ptr<FeedbackSink>& sink() const { return sink_; }
    std::uint64_t now_us() const;

private:
    std::shared_ptr<FeedbackSink> sink_;
    Clock clock_;
    std::chrono::steady_clock::time_point epoch_;
    std::atomic<std::uintptr_t> twcc_id_{0};
    std::mutex history_mu_;
    SendHistory history_;
    std::atomic<std::uint64_t> malformed_{0};
};

}  // namespace rc_net::cc
