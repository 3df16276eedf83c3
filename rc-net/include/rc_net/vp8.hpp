// VP8 over RTP on the receiving side (RFC 7741): the payload descriptor and
// the frame assembler that turns packets, pushed in arrival order, into
// whole frames, popped in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "rc_net/rtp.hpp"

namespace rc_net {

struct Vp8Descriptor {
    bool extended = false;       // X
    bool non_reference = false;  // N
    bool start = false;          // S: first packet of a partition
    std::uint8_t pid = 0;        // partition index
    std::optional<std::uint16_t> picture_id;  // 7 or 15 bits
    bool picture_id_15bit = false;
    std::optional<std::uint8_t> tl0_pic_idx;  // L
    std::optional<std::uint8_t> tid;          // T: temporal layer index
    bool layer_sync = false;                  // Y (with T)
    std::optional<std::uint8_t> key_idx;      // K
    std::size_t size = 0;        // descriptor bytes before the VP8 payload

    // First packet of a frame: start of partition 0.
    bool frame_start() const { return start && pid == 0; }
};

// None for a malformed descriptor (truncated, or nothing after it).
std::optional<Vp8Descriptor> parse_vp8_descriptor(std::span<const std::uint8_t> payload);

// Reassembles frames. A frame is the packets with consecutive sequence
// numbers from a frame start up to the packet with the marker bit (or up to
// the packet before the next frame start with another timestamp, when the
// marker was never set), all with one RTP timestamp. A missing packet holds
// back every later frame until it arrives (a retransmission heals it) or
// falls outside the window: 2,048 sequence numbers behind the newest packet,
// or 300 ms of RTP time (27,000 ticks at 90 kHz) older than it. The frame it
// belongs to is then discarded, its packets counted as dropped. Packets with
// an empty payload are padding: they are dropped and counted as padding too.
// Not thread safe: one receive path owns it.
class Vp8Assembler {
public:
    static constexpr std::uint32_t clock_rate = 90000;
    static constexpr std::uint16_t late_window = 2048;          // sequence numbers
    static constexpr std::uint32_t max_delay_ticks = 27000;     // 300 ms at clock_rate

    struct Frame {
        std::vector<std::uint8_t> bytes;  // VP8 payloads, descriptors removed
        std::uint32_t timestamp = 0;
        std::uint64_t dropped = 0;  // packets discarded since the previous frame, padding included
        std::uint64_t padding = 0;  // of which padding
    };

    struct Counters {
        std::uint64_t frames = 0;
        std::uint64_t frames_discarded = 0;   // incomplete frames given up
        std::uint64_t malformed = 0;          // packets with a bad descriptor
        std::uint64_t late = 0;               // packets behind what was already popped or dropped
        std::uint64_t duplicates = 0;
    };

    // One packet in arrival order (late and repeated ones too).
    void push(const RtpView& pkt);
    void push(std::uint16_t seq, std::uint32_t timestamp, bool marker,
              std::span<const std::uint8_t> payload);

    // The next whole frame, in order, or none.
    std::optional<Frame> pop();

    const Counters& counters() const { return counters_; }
    std::size_t buffered() const { return packets_.size(); }

private:
    struct Packet {
        std::uint32_t timestamp = 0;
        bool marker = false;
        bool padding = false;
        bool malformed = false;
        bool frame_start = false;
        std::vector<std::uint8_t> data;  // VP8 payload without descriptor
    };

    std::int64_t unwrap(std::uint16_t seq);
    void discard_head();
    void drop_packet(std::map<std::int64_t, Packet>::iterator it);

    std::map<std::int64_t, Packet> packets_;  // by unwrapped sequence number
    std::optional<std::int64_t> head_;        // next sequence number to pop
    std::optional<std::int64_t> newest_;
    std::uint32_t newest_ts_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t padding_ = 0;
    Counters counters_;
};

}  // namespace rc_net
