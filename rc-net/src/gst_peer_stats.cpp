// webrtcbin glue: what the peer observes of the traffic (each RTP packet
// in and RTCP feedback, the latest inbound datagram).
#include "gst_peer_internal.hpp"

namespace rc_net::gst {

using namespace detail;

namespace {

void feed_in(PeerCore& c, GstBuffer* buf) {
    with_bytes(buf, [&](std::span<const uint8_t> b) { c.hooks.on_rtp_in(b); });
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
}  // namespace

void detail::on_new_jitterbuffer(GstElement*, GstElement* jb, guint, guint, gpointer data) {
    guarded("new-jitterbuffer handler", [&] {
        // webrtcbin 1.22 does not turn retransmission requests on by itself.
        g_object_set(jb, "do-retransmission", TRUE, nullptr);
        // Only a gap asks for a packet again. Guessing when the next packet
        // is due misfires on video, whose packets come in bursts a frame
        // apart and later still behind a queue: the retransmissions it asks
        // for add load to the link at the moment its queue grows.
        g_object_set(jb, "rtx-next-seqnum", FALSE, nullptr);
        GstPad* sink = gst_element_get_static_pad(jb, "sink");
        if (!sink) return;
        gst_pad_add_probe(sink,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          jitterbuffer_probe, hold(*static_cast<CorePtr*>(data)), release_ptr);
        gst_object_unref(sink);
    });
}

void detail::on_feedback_rtcp(GObject*, guint type, guint fbtype, guint sender, guint media, GstBuffer* fci,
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

namespace {

GstPadProbeReturn inbound_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
    core_of(data).last_inbound.store(monotonic_ns(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}
}  // namespace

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

}  // namespace rc_net::gst
