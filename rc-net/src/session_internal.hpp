// Internal pieces of a session that GStreamer callbacks hold. Each is shared
// on its own so that a callback holds only what it needs and never the
// session itself.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "gst_peer.hpp"
#include "rc_net/async.hpp"
#include "rc_net/incoming.hpp"
#include "rc_net/stats.hpp"

namespace rc_net {

boost::asio::thread_pool& blocking_pool();

// Hands values from GStreamer threads to the incoming channel without ever
// waiting there: values queue here in order and one pump task moves them into
// the channel, waiting for room when it is full.
class Feed : public std::enable_shared_from_this<Feed> {
public:
    static constexpr std::size_t backlog_limit = 4096;

    Feed(boost::asio::any_io_executor ex, IncomingSender tx) : ex_(std::move(ex)), tx_(std::move(tx)) {}

    // Never blocks. False once the receiving end is gone or after shutdown.
    bool push(Incoming v);
    bool receiver_gone() const;
    // No more values: the receiver gets what is queued, then the end.
    void shutdown();

private:
    static boost::asio::awaitable<void> pump(std::shared_ptr<Feed> self);

    boost::asio::any_io_executor ex_;
    mutable std::mutex mu_;
    std::deque<Incoming> backlog_;
    IncomingSender tx_;
    bool pumping_ = false;
    bool shut_ = false;
    bool gone_ = false;
    std::uint64_t dropped_ = 0;
};

// The two one-time events of a session and the connection state.
struct Life {
    explicit Life(boost::asio::any_io_executor ex) : open_n(ex), closed_n(ex) {}

    std::atomic<bool> open{false};
    Notification open_n;
    std::atomic<bool> closed{false};
    Notification closed_n;
    std::atomic<int> state{0};  // gst::PcState
    std::atomic<bool> connected_once{false};

    // The transport died: closed once, one line, every waiter woken.
    void die(const char* why);
};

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
    boost::asio::any_io_executor ex;
    std::shared_ptr<Feed> feed;
    std::shared_ptr<IncomingReceiver> rx;  // handed to the caller once
    std::shared_ptr<Life> life;
    std::shared_ptr<DcSlot> dc;
    std::shared_ptr<std::atomic<bool>> keyframe;
    std::shared_ptr<std::atomic<uint32_t>> remote_ssrc;
    std::shared_ptr<PliGate> gate;
    std::shared_ptr<RxCounters> counters;
    std::shared_ptr<PeerRef> peer_ref;
};

}  // namespace rc_net
