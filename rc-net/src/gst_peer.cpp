// GStreamer/webrtcbin glue. See gst_peer.hpp for the threading rules.
#define GST_USE_UNSTABLE_API 1
#include "gst_peer.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include <agent.h>
#include <rc_net/workers.hpp>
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

namespace {

// A deadline, not a budget: a busy two-core machine has taken over 10 s for
// a create-offer (the first DTLS certificate, the pipeline going live).
constexpr auto promise_limit = std::chrono::seconds(30);
constexpr const char* twcc_uri_text = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* playout_uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

}  // namespace

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Result<void> ensure_init() {
    static std::once_flag once;
    static std::optional<std::string> problem;
    std::call_once(once, [] {
        GError* err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            problem = fmt::format("cannot initialise GStreamer: {}", err ? err->message : "unknown error");
            if (err) g_error_free(err);
            return;
        }
        for (const char* name : {"webrtcbin", "appsrc", "rtpvp8pay", "capsfilter", "fakesink", "nicesrc"}) {
            GstElementFactory* f = gst_element_factory_find(name);
            if (!f) {
                problem = fmt::format("GStreamer element {} is missing (install the GStreamer plugins)", name);
                return;
            }
            gst_object_unref(f);
        }
    });
    if (problem) return fail(*problem);
    return {};
}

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

    // Host video timeline.
    std::mutex video_mu;
    GstClockTime next_pts = 0;

    // Handlers of every wired data channel, cut loose at teardown: a channel
    // object may be finalized later on one of webrtcbin's threads.
    std::mutex dc_mu;
    std::vector<std::weak_ptr<struct DcCtx>> dc_ctxs;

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

namespace {

// With libnice's 500 ms first wait, growing: about five and a half minutes
// of checks on this libnice (9 gave 165 s, its default about 8 s).
constexpr guint viewer_check_retransmissions = 10;

using CorePtr = std::shared_ptr<PeerCore>;

// Signal and probe user data: a heap shared_ptr freed by GLib's destroy notify.
CorePtr* hold(const CorePtr& c) { return new CorePtr(c); }
void release_closure(gpointer p, GClosure*) { delete static_cast<CorePtr*>(p); }
void release_ptr(gpointer p) { delete static_cast<CorePtr*>(p); }
PeerCore& core_of(gpointer p) { return **static_cast<CorePtr*>(p); }

void log_line(const std::string& s) {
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

// A webrtcbin promise waited on with a bound.
struct PromiseWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    GstStructure* reply = nullptr;  // copy, owned
    ~PromiseWait() {
        if (reply) gst_structure_free(reply);
    }
};

void promise_changed(GstPromise* p, gpointer data) {
    auto* w = static_cast<std::shared_ptr<PromiseWait>*>(data);
    const GstStructure* r = gst_promise_get_reply(p);
    std::lock_guard lk((*w)->mu);
    (*w)->reply = r ? gst_structure_copy(r) : nullptr;
    (*w)->done = true;
    (*w)->cv.notify_all();
}

struct PromiseOut {
    std::shared_ptr<PromiseWait> wait;
    GstPromise* promise;
};

PromiseOut new_promise() {
    auto w = std::make_shared<PromiseWait>();
    auto* holder = new std::shared_ptr<PromiseWait>(w);
    GstPromise* p = gst_promise_new_with_change_func(promise_changed, holder, [](gpointer d) {
        delete static_cast<std::shared_ptr<PromiseWait>*>(d);
    });
    return {w, p};
}

// Waits for the reply; an "error" field in it becomes our error.
Result<GstStructure*> await_promise(const PromiseOut& po, const char* what) {
    std::unique_lock lk(po.wait->mu);
    if (!po.wait->cv.wait_for(lk, promise_limit, [&] { return po.wait->done; }))
        return fail("webrtcbin did not complete {} within {} s", what, promise_limit.count());
    GstStructure* r = po.wait->reply;
    if (r && gst_structure_has_field(r, "error")) {
        GError* err = nullptr;
        gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return fail("{} failed: {}", what, msg);
    }
    return r;  // may be null; owned by the wait
}

GstWebRTCPeerConnectionState read_state(GstElement* webrtc) {
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &st, nullptr);
    return st;
}

PcState to_state(int s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PcState::New;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PcState::Connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PcState::Connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PcState::Disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PcState::Failed;
        default: return PcState::Closed;
    }
}

// ---- C callbacks. Each runs on a GStreamer thread and never blocks. ----

void on_connection_state(GObject* obj, GParamSpec*, gpointer data) {
    guarded("connection-state handler", [&] {
        auto& c = core_of(data);
        GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        // Reading this one property from its own notify works (platform trap 1.6
        // concerns other getters).
        g_object_get(obj, "connection-state", &st, nullptr);
        c.state.store(static_cast<int>(st));
        if (c.hooks.on_state) c.hooks.on_state(to_state(st));
    });
}

void on_gathering_state(GObject* obj, GParamSpec*, gpointer data) {
    guarded("ice-gathering-state handler", [&] {
        auto& c = core_of(data);
        GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(obj, "ice-gathering-state", &st, nullptr);
        if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
            std::lock_guard lk(c.gather_mu);
            c.gathered = true;
            c.gather_cv.notify_all();
        }
    });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    guarded("on-data-channel handler", [&] {
        auto& c = core_of(data);
        if (c.hooks.on_data_channel)
            c.hooks.on_data_channel(std::make_shared<DataChannel>(
                GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)), *static_cast<CorePtr*>(data)));
    });
}

// The answer takes its payload, feedback and extmap lines from the
// transceiver's codec preferences, which must be in place when webrtcbin makes
// the transceiver for the offer's m-line.
void on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* tr, gpointer data) {
    guarded("on-new-transceiver handler", [&] {
        auto& c = core_of(data);
        std::string caps;
        {
            std::lock_guard lk(c.recv_mu);
            caps = c.recv_caps;
        }
        GstCaps* cp = caps.empty() ? nullptr : gst_caps_from_string(caps.c_str());
        if (cp) {
            g_object_set(tr, "codec-preferences", cp, nullptr);
            gst_caps_unref(cp);
        }
        g_object_set(tr, "do-nack", TRUE, nullptr);
    });
}

void on_pad_added_webrtc(GstElement*, GstPad* pad, gpointer data) {
    guarded("pad-added handler", [&] {
        auto& c = core_of(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        // Every received stream goes to a sink so that a not-linked flow never
        // reaches the single bundled receive path.
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(c.pipeline), sink);
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkpad);
        gst_object_unref(sinkpad);
    });
}

void stamp_playout(PeerCore& c, GstBuffer* buf, uint8_t id) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buf, GST_MAP_READWRITE, &rtp)) {
        // FALSE when it cannot be added: the packet then goes out unstamped.
        gst_rtp_buffer_add_extension_onebyte_header(&rtp, id, c.playout_payload.data(), 3);
        gst_rtp_buffer_unmap(&rtp);
    }
}

void report_outgoing(PeerCore& c, GstBuffer* buf) {
    GstMapInfo map{};
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    c.hooks.on_rtp_out({map.data, map.size});
    gst_buffer_unmap(buf, &map);
}

GstPadProbeReturn outgoing_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    guarded("outgoing RTP probe", [&] {
        auto& c = core_of(data);
        uint8_t id = c.playout_id.load(std::memory_order_relaxed);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
            if (id != 0) {
                buf = gst_buffer_make_writable(buf);
                GST_PAD_PROBE_INFO_DATA(info) = buf;
                stamp_playout(c, buf, id);
            }
            if (c.hooks.on_rtp_out) report_outgoing(c, buf);
        } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            if (id != 0) {
                list = gst_buffer_list_make_writable(list);
                GST_PAD_PROBE_INFO_DATA(info) = list;
            }
            guint n = gst_buffer_list_length(list);
            for (guint i = 0; i < n; ++i) {
                GstBuffer* b = id != 0 ? gst_buffer_list_get_writable(list, i) : gst_buffer_list_get(list, i);
                if (id != 0) stamp_playout(c, b, id);
                if (c.hooks.on_rtp_out) report_outgoing(c, b);
            }
        }
    });
    return GST_PAD_PROBE_OK;
}

void on_pad_added_rtpbin(GstElement*, GstPad* pad, gpointer data) {
    guarded("rtpbin pad-added handler", [&] {
        auto& c = core_of(data);
        if (c.cfg.role != Role::Host) return;
        gchar* name = gst_pad_get_name(pad);
        bool send_rtp = g_str_has_prefix(name, "send_rtp_src_");
        g_free(name);
        if (!send_rtp) return;
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          outgoing_probe, hold(*static_cast<CorePtr*>(data)), release_ptr);
    });
}

void feed_in(PeerCore& c, GstBuffer* buf) {
    GstMapInfo map{};
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    c.hooks.on_rtp_in({map.data, map.size});
    gst_buffer_unmap(buf, &map);
}

GstPadProbeReturn jitterbuffer_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    guarded("jitterbuffer probe", [&] {
        auto& c = core_of(data);
        if (!c.hooks.on_rtp_in) return;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            feed_in(c, GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            guint n = gst_buffer_list_length(list);
            for (guint i = 0; i < n; ++i) feed_in(c, gst_buffer_list_get(list, i));
        }
    });
    return GST_PAD_PROBE_OK;
}

void on_new_jitterbuffer(GstElement*, GstElement* jb, guint, guint, gpointer data) {
    guarded("new-jitterbuffer handler", [&] {
        // webrtcbin 1.22 does not turn retransmission requests on by itself.
        g_object_set(jb, "do-retransmission", TRUE, nullptr);
        GstPad* sink = gst_element_get_static_pad(jb, "sink");
        if (!sink) return;
        gst_pad_add_probe(sink,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          jitterbuffer_probe, hold(*static_cast<CorePtr*>(data)), release_ptr);
        gst_object_unref(sink);
    });
}

void on_feedback_rtcp(GObject*, guint type, guint fbtype, guint sender, guint media, GstBuffer* fci,
                      gpointer data) {
    guarded("on-feedback-rtcp handler", [&] {
        auto& c = core_of(data);
        if (!c.hooks.on_feedback) return;
        GstMapInfo map{};
        std::span<const uint8_t> bytes;
        bool mapped = fci && gst_buffer_map(fci, &map, GST_MAP_READ);
        if (mapped) bytes = {map.data, map.size};
        c.hooks.on_feedback(type, fbtype, sender, media, bytes);
        if (mapped) gst_buffer_unmap(fci, &map);
    });
}

GstPadProbeReturn inbound_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
    core_of(data).last_inbound.store(monotonic_ns(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstBusSyncReply bus_sync(GstBus*, GstMessage* msg, gpointer data) {
    guarded("bus handler", [&] {
        auto& c = core_of(data);
        if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) return;
        GError* err = nullptr;
        gchar* dbg = nullptr;
        gst_message_parse_error(msg, &err, &dbg);
        std::string src = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "?";
        bool from_sctp = false;
        if (GST_IS_ELEMENT(GST_MESSAGE_SRC(msg))) {
            GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(msg)));
            if (f) from_sctp = g_str_has_prefix(GST_OBJECT_NAME(f), "sctp");
        }
        std::string text = fmt::format("{}: {}", src, err ? err->message : "error");
        if (err) g_error_free(err);
        g_free(dbg);
        if (c.hooks.on_error) c.hooks.on_error(from_sctp, text);
    });
    // A sync handler that drops a message owns it: left alone, every message
    // (state changes, stream status, ...) would keep its source element, and
    // with it the whole pipeline, alive for good.
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

// webrtcbin hands a text message on as a C string: its copy stops at the
// first NUL, so "{...}\0junk" would reach us as "{...}" alone. No text with
// a NUL in it is a message of ours (JSON allows no raw NUL), so such a text
// is refused here, where its length is still known.
constexpr guint32 ppid_string = 51, ppid_string_partial = 54;

bool text_with_nul(GstBuffer* buf) {
    auto* meta = gst_sctp_buffer_get_receive_meta(buf);
    if (!meta || (meta->ppid != ppid_string && meta->ppid != ppid_string_partial)) return false;
    GstMapInfo map{};
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return false;
    bool nul = std::memchr(map.data, 0, map.size) != nullptr;
    gst_buffer_unmap(buf, &map);
    return nul;
}

GstPadProbeReturn sctp_in_probe(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstPadProbeReturn out = GST_PAD_PROBE_OK;
    guarded("data channel receive probe", [&] {
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            if (text_with_nul(GST_PAD_PROBE_INFO_BUFFER(info))) out = GST_PAD_PROBE_DROP;
        } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            GST_PAD_PROBE_INFO_DATA(info) = list;
            for (guint i = gst_buffer_list_length(list); i-- > 0;)
                if (text_with_nul(gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
        }
    });
    return out;
}

// One src pad per SCTP stream, that is per data channel.
void on_sctpdec_pad_added(GstElement*, GstPad* pad, gpointer) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      sctp_in_probe, nullptr, nullptr);
}

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
    GstElementFactory* f = gst_element_get_factory(element);
    if (f && std::strcmp(GST_OBJECT_NAME(f), "sctpdec") == 0)
        g_signal_connect(element, "pad-added", G_CALLBACK(on_sctpdec_pad_added), nullptr);
}

GstElement* make_element(const char* factory, const char* name = nullptr) {
    return gst_element_factory_make(factory, name);
}

}  // namespace

// ---- DataChannel ----

DataChannel::DataChannel(GstWebRTCDataChannel* ch, std::shared_ptr<PeerCore> core)
    : ch_(ch), core_(std::move(core)) {}
DataChannel::~DataChannel() {
    if (ch_) g_object_unref(ch_);
}

bool DataChannel::is_open() const {
    GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch_, "ready-state", &st, nullptr);
    return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

std::string DataChannel::label() const {
    gchar* l = nullptr;
    g_object_get(ch_, "label", &l, nullptr);
    std::string s = l ? l : "";
    g_free(l);
    return s;
}

Result<void> DataChannel::send_text(const std::string& text) {
    ActionGuard g(*core_);
    if (!g) return fail("data channel not open");
    // webrtcbin refuses a send on a channel that is not open with a g_critical
    // and no GError, so the state is checked here first.
    if (!is_open()) return fail("data channel not open");
    // webrtcbin takes a C string: what follows a NUL would silently not go.
    if (text.find('\0') != std::string::npos) return fail("a data-channel text cannot hold a NUL byte");
    GError* err = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch_, text.c_str(), &err)) {
        std::string m = err ? err->message : "data channel send failed";
        if (err) g_error_free(err);
        return fail(m);
    }
    return {};
}

Result<void> DataChannel::send_binary(std::span<const uint8_t> bytes) {
    ActionGuard g(*core_);
    if (!g) return fail("data channel not open");
    if (!is_open()) return fail("data channel not open");
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &err);
    g_bytes_unref(b);
    if (!ok) {
        std::string m = err ? err->message : "data channel send failed";
        if (err) g_error_free(err);
        return fail(m);
    }
    return {};
}

bool DataChannel::close_and_wait(std::chrono::milliseconds limit) {
    {
        ActionGuard g(*core_);
        if (!g || !is_open()) return false;
        gst_webrtc_data_channel_close(ch_);
    }
    // The reset needs the peer's reply; poll the state rather than hold a
    // handler for a channel that may be finalized on webrtcbin's thread.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(ch_, "ready-state", &st, nullptr);
        if (st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct DcCtx {
    DcHooks hooks;
};

namespace {
using DcPtr = std::shared_ptr<DcCtx>;
void dc_release(gpointer p, GClosure*) { delete static_cast<DcPtr*>(p); }

void dc_on_open(GstWebRTCDataChannel*, gpointer data) {
    guarded("data channel open handler", [&] {
        auto& d = **static_cast<DcPtr*>(data);
        if (d.hooks.on_open) d.hooks.on_open();
    });
}
void dc_on_text(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    guarded("data channel message handler", [&] {
        auto& d = **static_cast<DcPtr*>(data);
        if (d.hooks.on_text) d.hooks.on_text(str ? std::string_view(str) : std::string_view());
    });
}
void dc_on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    guarded("data channel message handler", [&] {
        auto& d = **static_cast<DcPtr*>(data);
        if (!d.hooks.on_binary) return;
        gsize n = 0;
        const void* p = bytes ? g_bytes_get_data(bytes, &n) : nullptr;
        d.hooks.on_binary({static_cast<const uint8_t*>(p), n});
    });
}
void dc_on_close(GstWebRTCDataChannel*, gpointer data) {
    guarded("data channel close handler", [&] {
        auto& d = **static_cast<DcPtr*>(data);
        if (d.hooks.on_close) d.hooks.on_close();
    });
}
}  // namespace

void wire_dc(const std::shared_ptr<DataChannel>& ch, DcHooks hooks) {
    auto ctx = std::make_shared<DcCtx>(DcCtx{std::move(hooks)});
    {
        std::lock_guard lk(ch->core_->dc_mu);
        ch->core_->dc_ctxs.push_back(ctx);
    }
    GObject* o = G_OBJECT(ch->raw());
    g_signal_connect_data(o, "on-open", G_CALLBACK(dc_on_open), new DcPtr(ctx), dc_release, GConnectFlags(0));
    g_signal_connect_data(o, "on-message-string", G_CALLBACK(dc_on_text), new DcPtr(ctx), dc_release,
                          GConnectFlags(0));
    g_signal_connect_data(o, "on-message-data", G_CALLBACK(dc_on_data), new DcPtr(ctx), dc_release,
                          GConnectFlags(0));
    g_signal_connect_data(o, "on-close", G_CALLBACK(dc_on_close), new DcPtr(ctx), dc_release, GConnectFlags(0));
}

// ---- Peer ----

Peer::Peer(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}

Peer::~Peer() {
    bool torn;
    {
        std::lock_guard lk(core_->action_mu);
        torn = core_->torn_down;
    }
    if (!torn) {
        // Setting NULL can block; never on the releasing thread. Counted, so
        // that the process's end waits for it.
        rc_net::spawn_worker([c = core_] { Peer(c).teardown(); });
    }
}


Result<std::shared_ptr<Peer>> Peer::make(PeerConfig cfg, Hooks hooks) {
    if (auto r = ensure_init(); !r) return std::unexpected(r.error());
    auto c = std::make_shared<PeerCore>();
    c->cfg = std::move(cfg);
    c->hooks = std::move(hooks);

    c->pipeline = gst_pipeline_new(nullptr);
    c->webrtc = make_element("webrtcbin", "webrtc");
    if (!c->pipeline || !c->webrtc) return fail("cannot create the webrtcbin pipeline");
    gst_object_ref_sink(c->pipeline);
    gst_bin_add(GST_BIN(c->pipeline), c->webrtc);

    g_object_set(c->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (c->cfg.ice.relay_only)
        g_object_set(c->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    if (c->cfg.ice.stun_server) g_object_set(c->webrtc, "stun-server", c->cfg.ice.stun_server->c_str(), nullptr);
    for (const auto& t : c->cfg.ice.turn_servers) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(c->webrtc, "add-turn-server", t.c_str(), &ok);
        if (!ok) return fail("webrtcbin refused a TURN server entry");
    }

    // libnice: no UPnP discovery on the LAN; keepalive checks so a vanished
    // peer fails the pair eventually (the silence watch is the quick path).
    GstWebRTCICE* ice = nullptr;
    g_object_get(c->webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        if (GST_IS_WEBRTC_NICE(ice)) {
            NiceAgent* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
                g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
                // A manual exchange leaves the viewer's answer waiting while a
                // person copies it across: its first checks keep trying for
                // minutes (each retransmission doubles the wait), not 8 s.
                if (c->cfg.role == Role::Viewer)
                    g_object_set(agent, "stun-max-retransmissions", viewer_check_retransmissions, nullptr);
                g_object_unref(agent);
            }
        }
        gst_object_unref(ice);
    }

    c->rtpbin = gst_bin_get_by_name(GST_BIN(c->webrtc), "rtpbin");
    if (!c->rtpbin) return fail("webrtcbin has no rtpbin");
    gst_object_unref(c->rtpbin);  // owned by webrtcbin for the pipeline's life

    auto flags = GConnectFlags(0);
    g_signal_connect_data(c->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), hold(c),
                          release_closure, flags);
    g_signal_connect_data(c->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), hold(c),
                          release_closure, flags);
    g_signal_connect_data(c->rtpbin, "pad-added", G_CALLBACK(on_pad_added_rtpbin), hold(c), release_closure,
                          flags);
    if (c->cfg.role == Role::Viewer) {
        g_signal_connect_data(c->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), hold(c),
                              release_closure, flags);
        g_signal_connect_data(c->webrtc, "pad-added", G_CALLBACK(on_pad_added_webrtc), hold(c),
                              release_closure, flags);
        g_signal_connect_data(c->webrtc, "on-new-transceiver", G_CALLBACK(on_new_transceiver), hold(c),
                              release_closure, flags);
        g_signal_connect_data(c->rtpbin, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), hold(c),
                              release_closure, flags);
    }

    // Holds nothing of ours: the handlers only look at the data.
    g_signal_connect(c->pipeline, "deep-element-added", G_CALLBACK(on_deep_element_added), nullptr);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(c->pipeline));
    gst_bus_set_sync_handler(bus, bus_sync, hold(c), release_ptr);
    gst_object_unref(bus);

    auto peer = std::shared_ptr<Peer>(new Peer(c));
    if (c->cfg.role == Role::Viewer) {
        if (gst_element_set_state(c->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            return fail("cannot start the webrtcbin pipeline");
    }
    return peer;
}

Result<void> Peer::add_video_source() {
    auto& c = *core_;
    ActionGuard g(c);
    if (!g) return fail("session closed");
    GstElement* src = make_element("appsrc");
    GstElement* pay = make_element("rtpvp8pay");
    GstElement* filter = make_element("capsfilter");
    if (!src || !pay || !filter) return fail("cannot create the video elements");
    GstCaps* vcaps = gst_caps_from_string("video/x-vp8");
    g_object_set(src, "caps", vcaps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, nullptr);
    gst_caps_unref(vcaps);
    g_object_set(pay, "picture-id-mode", 2 /* 15-bit */, "mtu", 1200u, nullptr);
    std::string rtp = fmt::format(
        "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,"
        "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
        "extmap-1=(string){}{}",
        twcc_uri_text, c.cfg.playout_delay ? fmt::format(",extmap-2=(string){}", playout_uri) : std::string());
    GstCaps* rcaps = gst_caps_from_string(rtp.c_str());
    g_object_set(filter, "caps", rcaps, nullptr);
    gst_caps_unref(rcaps);
    gst_bin_add_many(GST_BIN(c.pipeline), src, pay, filter, nullptr);
    if (!gst_element_link_many(src, pay, filter, nullptr)) return fail("cannot link the video elements");
    GstPad* fsrc = gst_element_get_static_pad(filter, "src");
    GstPad* wsink = gst_element_request_pad_simple(c.webrtc, "sink_%u");
    if (!wsink) {
        gst_object_unref(fsrc);
        return fail("webrtcbin gave no sink pad");
    }
    g_object_set(wsink, "msid", "rc-screen", nullptr);
    GstPadLinkReturn lr = gst_pad_link(fsrc, wsink);
    gst_object_unref(fsrc);
    gst_object_unref(wsink);
    if (lr != GST_PAD_LINK_OK) return fail("cannot link the video track to webrtcbin");

    GstWebRTCRTPTransceiver* tr = nullptr;
    g_signal_emit_by_name(c.webrtc, "get-transceiver", 0, &tr);
    if (tr) {
        // Retransmission (RTX): without it a browser viewer stalls on every loss.
        g_object_set(tr, "do-nack", TRUE, nullptr);
        gst_object_unref(tr);
    }
    c.appsrc = src;
    if (gst_element_set_state(c.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return fail("cannot start the webrtcbin pipeline");
    return {};
}

Result<std::shared_ptr<DataChannel>> Peer::create_data_channel(const std::string& label) {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) return fail("webrtcbin refused to create the data channel");
    return std::make_shared<DataChannel>(ch, core_);
}

namespace {
Result<std::string> sdp_from_reply(GstStructure* r, const char* field) {
    if (!r) return fail("webrtcbin gave no {}", field);
    GstWebRTCSessionDescription* d = nullptr;
    gst_structure_get(r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    if (!d || !d->sdp) {
        if (d) gst_webrtc_session_description_free(d);
        return fail("webrtcbin gave no {}", field);
    }
    gchar* text = gst_sdp_message_as_text(d->sdp);
    std::string s = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(d);
    return s;
}
}  // namespace

Result<std::string> Peer::create_offer() {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    auto po = new_promise();
    g_signal_emit_by_name(core_->webrtc, "create-offer", nullptr, po.promise);
    gst_promise_unref(po.promise);
    auto r = await_promise(po, "create-offer");
    if (!r) return std::unexpected(r.error());
    return sdp_from_reply(*r, "offer");
}

Result<std::string> Peer::create_answer() {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    auto po = new_promise();
    g_signal_emit_by_name(core_->webrtc, "create-answer", nullptr, po.promise);
    gst_promise_unref(po.promise);
    auto r = await_promise(po, "create-answer");
    if (!r) return std::unexpected(r.error());
    return sdp_from_reply(*r, "answer");
}

namespace {
Result<void> set_description(PeerCore& c, const char* action, bool offer, const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), msg) != GST_SDP_OK) {
        gst_sdp_message_free(msg);
        return fail("malformed SDP: it does not parse");
    }
    GstWebRTCSessionDescription* d =
        gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    auto po = new_promise();
    g_signal_emit_by_name(c.webrtc, action, d, po.promise);
    gst_promise_unref(po.promise);
    gst_webrtc_session_description_free(d);
    auto r = await_promise(po, action);
    if (!r) return std::unexpected(r.error());
    return {};
}

// rtpsession 0 exists once webrtcbin has set up its transceivers.
void attach_session(const CorePtr& cp) {
    auto& c = *cp;
    if (c.rtpsession || c.cfg.role != Role::Host) return;
    GObject* sess = nullptr;
    g_signal_emit_by_name(c.rtpbin, "get-internal-session", 0u, &sess);
    if (!sess) return;
    c.rtpsession = sess;  // keep the reference
    g_signal_connect_data(sess, "on-feedback-rtcp", G_CALLBACK(on_feedback_rtcp), hold(cp), release_closure,
                          GConnectFlags(0));
}
}  // namespace

Result<void> Peer::set_local(bool offer, const std::string& sdp) {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    auto r = set_description(*core_, "set-local-description", offer, sdp);
    if (r) attach_session(core_);
    return r;
}

Result<void> Peer::set_remote(bool offer, const std::string& sdp) {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    auto r = set_description(*core_, "set-remote-description", offer, sdp);
    if (r) attach_session(core_);
    return r;
}

void Peer::set_receive_caps(const std::string& caps) {
    std::lock_guard lk(core_->recv_mu);
    core_->recv_caps = caps;
}

bool Peer::wait_gathering(std::chrono::milliseconds limit) {
    auto& c = *core_;
    {
        ActionGuard g(c);
        if (!g) return false;
        GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(c.webrtc, "ice-gathering-state", &st, nullptr);
        if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return true;
    }
    std::unique_lock lk(c.gather_mu);
    return c.gather_cv.wait_for(lk, limit, [&] { return c.gathered; });
}

std::optional<std::string> Peer::local_description() {
    ActionGuard g(*core_);
    if (!g) return std::nullopt;
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(core_->webrtc, "local-description", &d, nullptr);
    if (!d) return std::nullopt;
    std::optional<std::string> out;
    if (d->sdp) {
        gchar* t = gst_sdp_message_as_text(d->sdp);
        if (t) out = t;
        g_free(t);
    }
    gst_webrtc_session_description_free(d);
    return out;
}

PcState Peer::connection_state() {
    ActionGuard g(*core_);
    if (!g) return PcState::Closed;
    return to_state(read_state(core_->webrtc));
}

std::optional<std::string> Peer::selected_pair() {
    ActionGuard g(*core_);
    if (!g) return std::nullopt;
    auto& c = *core_;
    GstWebRTCDTLSTransport* dtls = nullptr;
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(c.webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp) {
        g_object_get(sctp, "transport", &dtls, nullptr);
        gst_object_unref(sctp);
    }
    if (!dtls) {
        GstWebRTCRTPTransceiver* tr = nullptr;
        g_signal_emit_by_name(c.webrtc, "get-transceiver", 0, &tr);
        if (tr) {
            GstWebRTCRTPReceiver* rx = nullptr;
            g_object_get(tr, "receiver", &rx, nullptr);
            if (rx) {
                g_object_get(rx, "transport", &dtls, nullptr);
                gst_object_unref(rx);
            }
            gst_object_unref(tr);
        }
    }
    if (!dtls) return std::nullopt;
    GstWebRTCICETransport* icet = nullptr;
    g_object_get(dtls, "transport", &icet, nullptr);
    gst_object_unref(dtls);
    if (!icet) return std::nullopt;
    std::optional<std::string> out;
    if (GST_IS_WEBRTC_NICE_TRANSPORT(icet)) {
        auto* nt = GST_WEBRTC_NICE_TRANSPORT(icet);
        guint stream_id = nt->stream ? GST_WEBRTC_ICE_STREAM(nt->stream)->stream_id : 0;
        GstWebRTCICE* ice = nullptr;
        g_object_get(c.webrtc, "ice-agent", &ice, nullptr);
        NiceAgent* agent = nullptr;
        if (ice) {
            g_object_get(ice, "agent", &agent, nullptr);
            gst_object_unref(ice);
        }
        if (agent && stream_id) {
            NiceCandidate* l = nullptr;
            NiceCandidate* r = nullptr;
            if (nice_agent_get_selected_pair(agent, stream_id, 1, &l, &r) && l && r) {
                auto side = [](const NiceCandidate* cand) {
                    gchar addr[NICE_ADDRESS_STRING_LEN] = {};
                    nice_address_to_string(&cand->addr, addr);
                    return fmt::format("{} {} {}:{}", nice_candidate_transport_to_string(cand->transport),
                                       nice_candidate_type_to_string(cand->type), addr,
                                       nice_address_get_port(&cand->addr));
                };
                out = side(l) + " <-> " + side(r);
            }
        }
        if (agent) g_object_unref(agent);
    }
    gst_object_unref(icet);
    return out;
}

Result<void> Peer::push_video(std::span<const uint8_t> frame, std::chrono::nanoseconds duration, bool keyframe) {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    auto& c = *core_;
    if (!c.appsrc) return fail("this session has no outbound video track (viewer side)");
    GstBuffer* buf = gst_buffer_new_memdup(frame.data(), frame.size());
    {
        std::lock_guard lk(c.video_mu);
        GST_BUFFER_PTS(buf) = c.next_pts;
        GST_BUFFER_DTS(buf) = c.next_pts;
        GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
        c.next_pts += static_cast<GstClockTime>(duration.count());
        if (!keyframe) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    }
    GstFlowReturn fr = gst_app_src_push_buffer(GST_APP_SRC(c.appsrc), buf);
    if (fr != GST_FLOW_OK) return fail("video write failed: {}", gst_flow_get_name(fr));
    return {};
}

Result<void> Peer::push_rtcp(std::span<const uint8_t> packet) {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    auto& c = *core_;
    GstPad* pad = gst_element_get_static_pad(c.rtpbin, "send_rtcp_src_0");
    if (!pad) return fail("no RTCP path yet");
    GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
    GstFlowReturn fr;
    {
        std::lock_guard lk(c.rtcp_mu);
        // rtpsession sends stream-start, caps and segment with its first RTCP;
        // a request before that would be data without them, which the
        // transport refuses at random. Announce the stream ourselves then.
        if (!gst_pad_has_current_caps(pad)) {
            gst_pad_push_event(pad, gst_event_new_stream_start("rc-net-rtcp"));
            GstCaps* caps = gst_caps_new_empty_simple("application/x-rtcp");
            gst_pad_push_event(pad, gst_event_new_caps(caps));
            gst_caps_unref(caps);
            GstSegment seg;
            gst_segment_init(&seg, GST_FORMAT_TIME);
            gst_pad_push_event(pad, gst_event_new_segment(&seg));
        }
        fr = gst_pad_push(pad, buf);
    }
    gst_object_unref(pad);
    if (fr != GST_FLOW_OK) return fail("RTCP write failed: {}", gst_flow_get_name(fr));
    return {};
}

void Peer::set_playout_stamp(uint8_t id, std::array<uint8_t, 3> payload) {
    core_->playout_payload = payload;
    core_->playout_id.store(id);
}

int64_t Peer::last_inbound_ns() const { return core_->last_inbound.load(std::memory_order_relaxed); }

bool Peer::watch_inbound() {
    ActionGuard g(*core_);
    if (!g) return false;
    auto& c = *core_;
    if (c.nicesrc_watched) return true;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(c.webrtc));
    GValue v = G_VALUE_INIT;
    bool found = false;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it, &v)) {
            case GST_ITERATOR_OK: {
                auto* e = GST_ELEMENT(g_value_get_object(&v));
                GstElementFactory* f = gst_element_get_factory(e);
                if (f && std::strcmp(GST_OBJECT_NAME(f), "nicesrc") == 0) {
                    GstPad* src = gst_element_get_static_pad(e, "src");
                    if (src) {
                        gst_pad_add_probe(src,
                                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                          inbound_probe, hold(core_), release_ptr);
                        gst_object_unref(src);
                        found = true;
                    }
                }
                g_value_reset(&v);
                break;
            }
            case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
            default: done = true; break;
        }
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    c.nicesrc_watched = found;
    return found;
}

GstElement* Peer::webrtcbin() const {
    std::lock_guard lk(core_->action_mu);
    return core_->torn_down ? nullptr : core_->webrtc;
}

void Peer::teardown() {
    auto& c = *core_;
    {
        std::unique_lock lk(c.action_mu);
        if (c.torn_down) return;
        c.torn_down = true;
        c.action_cv.wait(lk, [&] { return c.inflight == 0; });
    }
    {
        // Wake a gathering wait that would otherwise sit out its bound.
        std::lock_guard lk(c.gather_mu);
        c.gathered = true;
        c.gather_cv.notify_all();
    }
    gst_element_set_state(c.pipeline, GST_STATE_NULL);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(c.pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    // Unref of the pipeline releases every signal and probe closure (and
    // their references to this core).
    if (c.rtpsession) {
        g_object_unref(c.rtpsession);
        c.rtpsession = nullptr;
    }
    GstElement* p = c.pipeline;
    c.pipeline = nullptr;
    gst_object_unref(p);
    // No callback can run any more: let go of what the hooks hold.
    c.hooks = Hooks{};
    std::lock_guard lk(c.dc_mu);
    for (auto& w : c.dc_ctxs)
        if (auto ctx = w.lock()) ctx->hooks = DcHooks{};
    c.dc_ctxs.clear();
}

}  // namespace rc_net::gst
