// Fault and observation fixtures on a session's webrtcbin: a tap on the
// host's outgoing RTP (before SRTP) that can drop packets, and a tap on the
// RTCP feedback the host receives.
#pragma once

#define GST_USE_UNSTABLE_API 1
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include <gst/gst.h>

#include "session_testing.hpp"

namespace rc_net::test {

class RtpTap {
public:
    // keep(packet) false drops it. Runs on a streaming thread.
    using Filter = std::function<bool(std::span<const uint8_t>)>;

    RtpTap(const Session& host, Filter f) : f_(std::move(f)) {
        GstElement* webrtc = detail::SessionAccess::webrtcbin(host);
        if (!webrtc) throw std::runtime_error("no webrtcbin");
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
        pad_ = gst_element_get_static_pad(rtpbin, "send_rtp_src_0");
        gst_object_unref(rtpbin);
        if (!pad_) throw std::runtime_error("no send_rtp_src_0");
        id_ = gst_pad_add_probe(pad_,
                                static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                &RtpTap::probe, this, nullptr);
    }
    ~RtpTap() {
        gst_pad_remove_probe(pad_, id_);
        gst_object_unref(pad_);
    }

private:
    bool keep(GstBuffer* b) {
        GstMapInfo map;
        if (!gst_buffer_map(b, &map, GST_MAP_READ)) return true;
        bool k = f_({map.data, map.size});
        gst_buffer_unmap(b, &map);
        return k;
    }
    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<RtpTap*>(data);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) return self->keep(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        for (guint i = gst_buffer_list_length(list); i-- > 0;)
            if (!self->keep(gst_buffer_list_get(list, i))) gst_buffer_list_remove(list, i, 1);
        return GST_PAD_PROBE_OK;
    }
    Filter f_;
    GstPad* pad_ = nullptr;
    gulong id_ = 0;
};

struct Feedback {
    unsigned type, fmt;
    uint32_t sender, media;
};

class FeedbackTap {
public:
    explicit FeedbackTap(const Session& host) {
        GstElement* webrtc = detail::SessionAccess::webrtcbin(host);
        GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
        g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session_);
        gst_object_unref(rtpbin);
        if (!session_) throw std::runtime_error("no rtpsession");
        id_ = g_signal_connect(session_, "on-feedback-rtcp", G_CALLBACK(&FeedbackTap::on_fb), this);
    }
    ~FeedbackTap() {
        g_signal_handler_disconnect(session_, id_);
        g_object_unref(session_);
    }
    std::vector<Feedback> of(unsigned type, unsigned fmt) {
        std::lock_guard lk(mu_);
        std::vector<Feedback> out;
        for (const auto& f : seen_)
            if (f.type == type && f.fmt == fmt) out.push_back(f);
        return out;
    }

private:
    static void on_fb(GObject*, guint type, guint fmt, guint sender, guint media, GstBuffer*, gpointer data) {
        auto* self = static_cast<FeedbackTap*>(data);
        std::lock_guard lk(self->mu_);
        self->seen_.push_back({type, fmt, sender, media});
    }
    GObject* session_ = nullptr;
    gulong id_ = 0;
    std::mutex mu_;
    std::vector<Feedback> seen_;
};

}  // namespace rc_net::test
