// One WebRTC peer session between a host and a viewer.
//
// The host makes its session with offer (one outbound VP8 track, the data
// channel "rc") and applies the viewer's answer with set_answer; the viewer
// makes its session with answer. Offer and answer texts are complete (every
// gathered ICE candidate is in them; no trickle).
//
// A session is shared as std::shared_ptr<Session> among the tasks and threads
// of one pipeline. It ends once: by close, when the peer closes its side
// (ended_by_peer), or when the transport dies (the connection fails or
// closes, or nothing arrives for 12 s after the link was up); all mark it
// closed and wake every wait_closed.
//
// Threads: the awaitable operations run on any Boost.Asio executor (the
// caller's); blocking work inside them runs on a private thread pool.
// is_closed, transport_connected, stats, dc and note_keyframe_request never
// wait and may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rc_net/async.hpp"
#include "rc_net/cc.hpp"
#include "rc_net/error.hpp"
#include "rc_net/incoming.hpp"
#include "rc_net/messages.hpp"
#include "rc_net/pc.hpp"
#include "rc_net/stats.hpp"

namespace rc_net {

namespace detail {
struct SessionShared;
struct SessionAccess;  // test fixtures only
}

// The selected ICE candidate pair: both candidates with protocol, type
// ("host", "srflx", "prflx", "relay"), address and port; relay is true when
// either end is a TURN-relayed candidate.
struct LinkInfo {
    std::string pair;
    bool relay = false;
};

class Session {
public:
    // What offer and answer give: the session, the receiving end of its
    // incoming channel (capacity 256) and the local SDP text for the peer.
    struct Opened {
        std::shared_ptr<Session> session;
        IncomingReceiver incoming;
        std::string sdp;
    };

    // Host. ice_servers may be empty (manual exchange: host candidates only).
    static boost::asio::awaitable<Result<Opened>> offer(std::vector<RtcIceServer> ice_servers);
    // Viewer. Fails on an offer text that is not SDP.
    static boost::asio::awaitable<Result<Opened>> answer(std::string offer_sdp,
                                                         std::vector<RtcIceServer> ice_servers);
    // Host: applies the viewer's answer. Fails on a text that is not SDP or
    // that webrtcbin refuses; the session is unchanged then.
    boost::asio::awaitable<Result<void>> set_answer(std::string answer_sdp);

    // Marks the session closed, wakes every waiter, closes the data channel
    // (the peer's session ends at once, as ended_by_peer; at most 500 ms is
    // spent waiting for its acknowledgement), then closes the peer
    // connection. A second call is harmless.
    boost::asio::awaitable<Result<void>> close();
    // Complete at once when the event already happened. wait_open does not
    // complete when the session closes without the channel having opened.
    boost::asio::awaitable<void> wait_open();
    boost::asio::awaitable<void> wait_closed();
    bool is_closed() const;
    // The session closed because the peer closed its data channel or its
    // connection on purpose, not because the transport died.
    bool ended_by_peer() const;
    // The link was up at some point (transport connected or channel open).
    bool was_connected() const;
    // Not closed, and the connection's state is connected.
    bool transport_connected() const;

    // The session's data channel ("data channel not ready" while a viewer
    // has none yet).
    Result<std::shared_ptr<DataChannel>> dc() const;
    // One data-channel text message: the JSON of msg / the text unchanged.
    boost::asio::awaitable<Result<void>> send_input(InputMsg msg);
    boost::asio::awaitable<Result<void>> send_meta(std::string text);
    // Host: one encoded VP8 frame. While the transport is not connected, and
    // until the first keyframe after it is, frames are accepted and not sent
    // (the keyframe request is raised, so the picture resumes at a
    // keyframe). Fails once the session is closed.
    boost::asio::awaitable<Result<void>> send_video(std::span<const std::uint8_t> frame,
                                                    std::chrono::nanoseconds duration);
    // Host: the rate in kbps at which the video's packets leave (0: as they
    // come), from the next packet on.
    void set_video_pace(std::uint32_t kbps);

    // Viewer: one picture-loss indication to the host unless one went out in
    // the last 500 ms (then false). "no remote video track yet" before the
    // host's video arrived.
    boost::asio::awaitable<Result<bool>> request_keyframe();
    // Host: the viewer asked for a keyframe over the data channel.
    void note_keyframe_request();

    // None while ICE has no selected pair.
    boost::asio::awaitable<std::optional<LinkInfo>> link();
    RxStats stats() const;

    bool has_video() const { return has_video_; }

    // Used directly by the host pipeline: raised by picture-loss indications
    // and note_keyframe_request; the encode loop takes it with one exchange.
    const std::shared_ptr<std::atomic<bool>> keyframe_requested;
    // Transport-wide feedback records for the host's rate control.
    const std::shared_ptr<cc::FeedbackSink> sink;

    Session(std::shared_ptr<detail::SessionShared> shared, bool has_video);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    friend struct detail::SessionAccess;
    std::shared_ptr<detail::SessionShared> s_;
    bool has_video_;
};

// How waiting for a session's data channel ended.
enum class OpenWait { open, closed, timed_out };

// Waits until the data channel opens, the session closes or `limit` runs
// out, whichever comes first.
boost::asio::awaitable<OpenWait> open_within(Session& s, std::chrono::milliseconds limit);

}  // namespace rc_net
