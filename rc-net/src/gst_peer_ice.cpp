// webrtcbin glue: descriptions, ICE gathering and the connection's state.
#include "gst_peer_internal.hpp"

namespace rc_net::gst {

using namespace detail;

namespace {

// A deadline, not a budget: a busy two-core machine has taken over 10 s for
// a create-offer (the first DTLS certificate, the pipeline going live).
constexpr auto promise_limit = std::chrono::seconds(30);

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
}  // namespace

// ---- C callbacks. Each runs on a GStreamer thread and never blocks. ----

void detail::on_connection_state(GObject* obj, GParamSpec*, gpointer data) {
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

void detail::on_gathering_state(GObject* obj, GParamSpec*, gpointer data) {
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

// action: "create-offer" or "create-answer"; field: where the reply holds it.
Result<std::string> create_description(PeerCore& c, const char* action, const char* field) {
    auto po = new_promise();
    g_signal_emit_by_name(c.webrtc, action, nullptr, po.promise);
    gst_promise_unref(po.promise);
    auto r = await_promise(po, action);
    if (!r) return std::unexpected(r.error());
    return sdp_from_reply(*r, field);
}

}  // namespace

Result<std::string> Peer::create_offer() {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    return create_description(*core_, "create-offer", "offer");
}

Result<std::string> Peer::create_answer() {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    return create_description(*core_, "create-answer", "answer");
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

}  // namespace rc_net::gst
