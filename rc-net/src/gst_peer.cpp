// GStreamer/webrtcbin glue: the pipeline, its pads and its bus, a peer's
// making and teardown. See gst_peer.hpp for the threading rules.
#include "gst_peer_internal.hpp"

#include <rc_net/workers.hpp>

namespace rc_net::gst {

using namespace detail;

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

namespace {

// With libnice's 500 ms first wait, growing: about five and a half minutes
// of checks on this libnice (9 gave 165 s, its default about 8 s).
constexpr guint viewer_check_retransmissions = 10;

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
}  // namespace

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

void Peer::set_receive_caps(const std::string& caps) {
    std::lock_guard lk(core_->recv_mu);
    core_->recv_caps = caps;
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
