// Internal pieces of a session that GStreamer callbacks hold. Each is shared
// on its own so that a callback holds only what it needs and never the
// session itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gst_peer.hpp"
#include "rc_net/async.hpp"
#include "rc_net/datachannel.hpp"
#include "rc_net/incoming.hpp"
#include "rc_net/video_rx.hpp"
#include "rc_net/stats.hpp"

namespace rc_net {

// The two one-time events of a session and the connection state.
struct Life {
    std::atomic<bool> open{false};
    Notification open_n;
    std::atomic<bool> closed{false};
    Notification closed_n;
    std::atomic<int> state{0};  // gst::PcState
    std::atomic<bool> connected_once{false};
    // Set before `closed` when the peer ended the session on purpose.
    std::atomic<bool> by_peer{false};

    // The transport died: closed once, one line, every waiter woken.
    void die(const char* why);
    // The session ends for a reason of its own: closed once, the reason logged.
    void end(std::string_view why);
    // The peer closed its side on purpose: closed once, by_peer set first.
    void peer_closed(std::string_view how);
};

// Hands one value from a GStreamer thread to the incoming channel without
// waiting there. A video frame without room is dropped and counted; any
// other value without room ends the session, never lost while it goes on.
// Gone once the receiver is gone, the stream has ended, or the session ended.
Delivery deliver(const IncomingSender& tx, Incoming v, RxCounters& counters, Life& life);

struct DcSlot {
    std::mutex mu;
    std::shared_ptr<gst::DataChannel> ch;
};

// A late-bound weak handle to the peer, for callbacks made before it exists.
struct PeerRef {
    mutable std::mutex mu;
    std::weak_ptr<gst::Peer> weak;
    void set(const std::shared_ptr<gst::Peer>& p) {
        std::lock_guard lk(mu);
        weak = p;
    }
    std::shared_ptr<gst::Peer> get() const;
};

struct SessionParts {
    IncomingSender tx;
    std::shared_ptr<IncomingReceiver> rx;  // handed to the caller once
    std::shared_ptr<Life> life;
    std::shared_ptr<DcSlot> dc;
    std::shared_ptr<std::atomic<bool>> keyframe;
    std::shared_ptr<std::atomic<uint32_t>> remote_ssrc;
    std::shared_ptr<PliGate> gate;
    std::shared_ptr<RxCounters> counters;
    std::shared_ptr<PeerRef> peer_ref;
    // What the reassembly of all its data channels may hold at once.
    std::shared_ptr<ReasmBudget> reasm_budget;
};

}  // namespace rc_net
