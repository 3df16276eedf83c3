// The viewer's video receive logic and the keyframe-request paths, as plain
// code the glue drives: the glue feeds RTP packets of the host's video track
// (from the jitterbuffer's sink-pad probe, arrival order, retransmissions
// included) and supplies two actions: sending one picture-loss indication and
// delivering one frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rc_net/error.hpp"
#include "rc_net/stats.hpp"
#include "rc_net/vp8.hpp"

namespace rc_net {

// Follows RTP sequence numbers: opens a gap on a skip, nets late arrivals,
// and says when an unhealed gap calls for a picture-loss indication.
class SeqTracker {
public:
    static constexpr std::chrono::milliseconds gap_pli_after{200};

    // Updates `lost` and `gaps` of the counters for one packet.
    void on_seq(std::uint16_t seq, std::chrono::steady_clock::time_point now, RxCounters& c);
    // True when a gap has been open for at least 200 ms.
    bool gap_overdue(std::chrono::steady_clock::time_point now) const;
    // Closes the open gap (after an indication): `lost` stays as it is.
    void close_gap();

    std::uint32_t missing() const { return missing_; }
    bool gap_open() const { return gap_since_.has_value(); }
    std::optional<std::uint16_t> expected() const { return expected_; }

private:
    std::optional<std::uint16_t> expected_;
    std::uint32_t missing_ = 0;
    std::optional<std::chrono::steady_clock::time_point> gap_since_;
};

// What became of a frame handed to the session.
enum class Delivery {
    taken,    // queued for the application
    dropped,  // no room: lost, so the picture needs a keyframe
    gone,     // the receiving end is gone
};

class VideoReceiver {
public:
    static constexpr std::chrono::seconds log_interval{5};

    struct Hooks {
        // Sends one picture-loss indication for the track's SSRC. Returns
        // false when the connection is gone (nothing sent); a failed write
        // still returns true.
        std::function<bool()> send_pli;
        // Hands one frame to the session. Gone ends the receive; a dropped
        // frame asks for a keyframe, as an assembler drop does.
        std::function<Delivery(std::vector<std::uint8_t>&&)> deliver;
        // The track's SSRC, at the first packet and whenever the stream moves
        // to another one; the indications from then on name it.
        std::function<void(std::uint32_t)> on_ssrc = {};
    };

    // A stream that jumps out of the assembler's window (a sequence number
    // 2,048 or more behind the expected one, as a jump of 32,768 or more
    // reads) or that moves to another SSRC is followed anew once this many
    // packets in a row carry on from the jump; a lone stray packet is only
    // late. The receive then starts afresh and asks for a keyframe.
    static constexpr int resync_run = 3;

    VideoReceiver(std::shared_ptr<RxCounters> counters, std::shared_ptr<PliGate> gate, Hooks hooks,
                  SteadyClock clock = {});

    // One RTP packet (raw bytes). Returns false when the receive should end.
    // Malformed RTP is ignored (counted in malformed_rtp).
    bool on_packet(std::span<const std::uint8_t> packet);
    bool on_packet(const RtpView& pkt);

    const SeqTracker& seq() const { return seq_; }
    const Vp8Assembler& assembler() const { return asm_; }
    std::uint64_t malformed_rtp() const { return malformed_rtp_; }

private:
    // Where a packet goes: into the stream followed (after a resync, when
    // it starts a new one), aside (this SSRC, far out of the window), or
    // nowhere (another SSRC).
    enum class Place { stream, aside, stranger };
    Place place(const RtpView& pkt);
    void resync(std::uint32_t ssrc);

    std::shared_ptr<RxCounters> counters_;
    std::shared_ptr<PliGate> gate_;
    Hooks hooks_;
    SteadyClock clock_;
    SeqTracker seq_;
    Vp8Assembler asm_;
    std::chrono::steady_clock::time_point last_log_;
    std::uint64_t malformed_rtp_ = 0;
    std::optional<std::uint32_t> ssrc_;
    // Packets in a row that carry on from a jump: their SSRC and the newest
    // sequence number.
    struct Jump {
        std::uint32_t ssrc = 0;
        std::uint16_t seq = 0;
        int run = 0;
    };
    std::optional<Jump> jump_;
    // A keyframe request that the gate has not let through yet.
    bool pli_pending_ = false;
};

// The explicit keyframe request of a viewer session. `remote_ssrc` 0 fails
// with "no remote video track yet"; a refusing gate succeeds with false;
// otherwise `write` sends the indication for that SSRC: its error is returned
// as is, success counts pli_sent, logs, and returns true.
Result<bool> request_keyframe(std::uint32_t remote_ssrc, PliGate& gate, RxCounters& counters,
                              const std::function<Result<void>(std::uint32_t media_ssrc)>& write);

// Host: one picture-loss indication arrived from the viewer: raises the
// keyframe-request flag, counts it and logs.
void on_pli_received(std::atomic<bool>& keyframe_requested, RxCounters& counters);

}  // namespace rc_net
