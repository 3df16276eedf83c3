// The GStreamer side of one peer connection: one GstPipeline with one
// webrtcbin, built for the host (VP8 appsrc chain + data channel) or the
// viewer (receive only). Everything GStreamer-specific of rc_net lives behind
// this header and gst_peer.cpp; the session logic above it is plain C++.
//
// Threads: the action methods (create_offer, set_remote, send, ...) run on
// the caller's thread and may take webrtcbin's lock, so they must never be
// called from a Hooks callback. Hooks run on GStreamer threads (webrtcbin's
// pc thread while it holds its lock, streaming threads, the bus); they must
// not block and must not call back into Peer except where a hook says so.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rc_net/pc.hpp"
#include "rc_net/error.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
struct _GstElement;

namespace rc_net::gst {

struct PeerCore;
class DataChannel;

// Makes sure gst_init ran and the elements we need exist.
Result<void> ensure_init();

// Connection state as webrtcbin reports it (GstWebRTCPeerConnectionState).
enum class PcState { New, Connecting, Connected, Disconnected, Failed, Closed };


// Callbacks from GStreamer threads. Set before the peer starts; never changed.
struct Hooks {
    std::function<void(PcState)> on_state;
    // A bus ERROR. from_sctp: the data-channel transport failed, which is how a
    // peer's deliberate close shows up in webrtcbin.
    std::function<void(bool from_sctp, std::string_view text)> on_error;
    // Viewer: a data channel the remote side opened; the hook wires it before
    // publishing it.
    std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
    // Host: RTCP feedback (rtpsession on-feedback-rtcp): PT, FMT, SSRCs, FCI.
    std::function<void(unsigned type, unsigned fmt, uint32_t sender, uint32_t media,
                        std::span<const uint8_t> fci)>
        on_feedback;
    // Host: each outgoing RTP packet (raw bytes), after the transport-wide
    // sequence number and the playout delay were stamped, before SRTP.
    std::function<void(std::span<const uint8_t>)> on_rtp_out;
    // Viewer: each RTP packet (raw bytes) arriving at a jitterbuffer, in
    // arrival order, retransmissions included.
    std::function<void(std::span<const uint8_t>)> on_rtp_in;
};

enum class Role { Host, Viewer };

struct PeerConfig {
    Role role = Role::Host;
    IcePlan ice;
    // Header extensions to announce: transport-wide sequence number always,
    // playout delay when it is on.
    bool playout_delay = true;
};


// A data channel of the peer; a shared handle keeps the GObject alive.
class DataChannel final : public rc_net::DataChannel {
public:
    // Takes over one reference of ch.
    DataChannel(GstWebRTCDataChannel* ch, std::shared_ptr<PeerCore> core);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    bool is_open() const override;
    std::string label() const override;
    Result<void> send_text(const std::string& text) override;
    Result<void> send_binary(std::span<const uint8_t> bytes) override;
    // Closes the channel (an SCTP stream reset the peer sees as its close)
    // and waits up to `limit` for it to reach the closed state. False when
    // it was not open or did not get there in time.
    bool close_and_wait(std::chrono::milliseconds limit);
    GstWebRTCDataChannel* raw() const { return ch_; }

private:
    friend void wire_dc(const std::shared_ptr<DataChannel>& ch, struct DcHooks hooks);
    GstWebRTCDataChannel* ch_;
    std::shared_ptr<PeerCore> core_;
};

// Handlers of one data channel; called on webrtcbin's pc thread, in order.
struct DcHooks {
    std::function<void()> on_open;
    std::function<void(std::string_view)> on_text;
    std::function<void(std::span<const uint8_t>)> on_binary;
    // The channel closed: by the peer, or by our own close_and_wait.
    std::function<void()> on_close;
};
void wire_dc(const std::shared_ptr<DataChannel>& ch, DcHooks hooks);

class Peer {
public:
    static Result<std::shared_ptr<Peer>> make(PeerConfig cfg, Hooks hooks);
    ~Peer();  // a peer not torn down yet is torn down on a detached thread
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;


    // Host only: the VP8 appsrc chain and the data channel "rc". Call before
    // create_offer.
    Result<void> add_video_source();
    Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label);

    // Blocking calls into webrtcbin with a bounded wait (never on a hook).
    Result<std::string> create_offer();
    Result<std::string> create_answer();
    Result<void> set_local(bool offer, const std::string& sdp);
    Result<void> set_remote(bool offer, const std::string& sdp);
    // Viewer, before set_remote: codec preferences (caps text with the
    // offer's payload type, feedback and extmap fields) for the video
    // transceiver, so that the answer keeps them; retransmission is turned on.
    void set_receive_caps(const std::string& caps);
    // Waits up to `limit` for ICE gathering to complete; false on time-out.
    bool wait_gathering(std::chrono::milliseconds limit);
    std::optional<std::string> local_description();

    PcState connection_state();
    // Selected ICE pair as text, or none while there is none.
    std::optional<std::string> selected_pair();

    // Host: push one encoded VP8 frame.
    Result<void> push_video(std::span<const uint8_t> frame, std::chrono::nanoseconds duration,
                            bool keyframe);
    // Host: the rate the video packets leave at, in kbps (0: as they come).
    void set_video_pace(uint32_t kbps);
    // Viewer: push one compound-less RTCP packet toward the peer.
    Result<void> push_rtcp(std::span<const uint8_t> packet);

    // Host: the playout-delay extension id the answer negotiated (0: none)
    // and its payload; the outgoing probe stamps it from then on.
    void set_playout_stamp(uint8_t id, std::array<uint8_t, 3> payload);

    // Monotonic time of the latest inbound datagram on the ICE transport (0: none yet).
    int64_t last_inbound_ns() const;
    // Starts watching inbound datagrams; needs the transport to exist (after
    // a description was set). Returns false while the transport is not there.
    bool watch_inbound();

    // For test fixtures (fault probes): the webrtcbin element, or null once
    // torn down. The reference is the pipeline's.
    _GstElement* webrtcbin() const;

    // Blocks until the pipeline is in NULL; run it off the asio threads.
    void teardown();

private:
    explicit Peer(std::shared_ptr<PeerCore> core);
    std::shared_ptr<PeerCore> core_;
};

int64_t monotonic_ns();

}  // namespace rc_net::gst
