// What the units of the webrtcbin glue share: the peer's state and the
// helpers of its GStreamer callbacks. Not for use outside gst_peer*.cpp.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif
#include "gst_peer.hpp"
#include "rc_net/pacer.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include <agent.h>
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/webrtc.h>

namespace rc_net::gst {

// The handlers wired to one data channel.
struct DcCtx {
    DcHooks hooks;
};

struct PeerCore {
    PeerConfig cfg;
    Hooks hooks;

    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GstElement* rtpbin = nullptr;
    GstElement* appsrc = nullptr;
    GObject* rtpsession = nullptr;  // reffed once attached
    bool nicesrc_watched = false;

    // Serialises actions against teardown: actions run only while !torn_down.
    std::mutex action_mu;
    std::condition_variable action_cv;
    int inflight = 0;
    bool torn_down = false;

    std::mutex gather_mu;
    std::condition_variable gather_cv;
    bool gathered = false;

    std::atomic<int> state{0};
    std::atomic<int64_t> last_inbound{0};

    // Outgoing probe state (host).
    std::atomic<uint8_t> playout_id{0};
    std::array<uint8_t, 3> playout_payload{};

    // Host video timeline, and when each frame still before the pacer was
    // pushed (by its pts), oldest first.
    std::mutex video_mu;
    GstClockTime next_pts = 0;
    std::deque<std::pair<GstClockTime, Pacer::Clock::time_point>> pushed_at;
    // Host video pacing: the rate set by the sender, the bucket used by the
    // streaming thread alone.
    std::atomic<uint32_t> pace_kbps{0};
    Pacer pacer;
    std::optional<uint32_t> paced_ts;  // RTP time stamp of the last paced packet

    // Handlers of every wired data channel, cut loose at teardown: a channel
    // object may be finalized later on one of webrtcbin's threads.
    std::mutex dc_mu;
    std::vector<std::weak_ptr<DcCtx>> dc_ctxs;

    // Viewer: codec preferences for the video transceiver (see set_receive_caps).
    std::mutex recv_mu;
    std::string recv_caps;

    // rtpsession also pushes RTCP on this pad from its own thread.
    std::mutex rtcp_mu;

    // Viewer: the VP8 payload type of the offer (for the jitterbuffer probe).

    ~PeerCore() {
        if (rtpsession) g_object_unref(rtpsession);
        if (pipeline) gst_object_unref(pipeline);
    }
};

namespace detail {

using CorePtr = std::shared_ptr<PeerCore>;

// Signal and probe user data: a heap shared_ptr freed by GLib's destroy notify.
inline CorePtr* hold(const CorePtr& c) { return new CorePtr(c); }
inline void release_closure(gpointer p, GClosure*) { delete static_cast<CorePtr*>(p); }
inline void release_ptr(gpointer p) { delete static_cast<CorePtr*>(p); }
inline PeerCore& core_of(gpointer p) { return **static_cast<CorePtr*>(p); }

inline void log_line(const std::string& s) {
    std::string line = "[rc-net] " + s + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

template <class F>
void guarded(const char* where, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        log_line(fmt::format("{}: {}", where, e.what()));
    } catch (...) {
        log_line(fmt::format("{}: unknown exception", where));
    }
}

// Action guard: fails once the peer is torn down.
class ActionGuard {
public:
    explicit ActionGuard(PeerCore& c) : c_(c) {
        std::lock_guard lk(c_.action_mu);
        ok_ = !c_.torn_down;
        if (ok_) ++c_.inflight;
    }
    ~ActionGuard() {
        if (!ok_) return;
        std::lock_guard lk(c_.action_mu);
        if (--c_.inflight == 0) c_.action_cv.notify_all();
    }
    explicit operator bool() const { return ok_; }

private:
    PeerCore& c_;
    bool ok_ = false;
};

// Hands a buffer's bytes to `f` while it is mapped; nothing when it does not map.
template <class F>
void with_bytes(GstBuffer* buf, F&& f) {
    GstMapInfo map{};
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    f(std::span<const uint8_t>(map.data, map.size));
    gst_buffer_unmap(buf, &map);
}

inline GstElement* make_element(const char* factory, const char* name = nullptr) {
    return gst_element_factory_make(factory, name);
}

// The C callbacks that one unit wires and another defines. Each runs on a
// GStreamer thread and never blocks.
void on_connection_state(GObject* obj, GParamSpec*, gpointer data);
void on_gathering_state(GObject* obj, GParamSpec*, gpointer data);
void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data);
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer);
void on_pad_added_rtpbin(GstElement*, GstPad* pad, gpointer data);
void on_new_jitterbuffer(GstElement*, GstElement* jb, guint, guint, gpointer data);
void on_feedback_rtcp(GObject*, guint type, guint fbtype, guint sender, guint media, GstBuffer* fci,
                      gpointer data);

}  // namespace detail
}  // namespace rc_net::gst
