// webrtcbin glue, host side: the VP8 track, its outgoing probe (the
// playout-delay stamp) and the pushes of video and RTCP.
#include "gst_peer_internal.hpp"

namespace rc_net::gst {

using namespace detail;

namespace {

constexpr const char* twcc_uri_text = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* playout_uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
constexpr std::size_t max_frames_before_pacer = 64;

void stamp_playout(PeerCore& c, GstBuffer* buf, uint8_t id) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(buf, GST_MAP_READWRITE, &rtp)) {
        // FALSE when it cannot be added: the packet then goes out unstamped.
        gst_rtp_buffer_add_extension_onebyte_header(&rtp, id, c.playout_payload.data(), 3);
        gst_rtp_buffer_unmap(&rtp);
    }
}

void report_outgoing(PeerCore& c, GstBuffer* buf) {
    with_bytes(buf, [&](std::span<const uint8_t> b) { c.hooks.on_rtp_out(b); });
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

// Holds each video packet until the bucket lets it go. Sleeping here holds
// only the video path: appsrc queues the frames pushed meanwhile.
GstPadProbeReturn pacing_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    guarded("video pacing probe", [&] {
        auto& c = core_of(data);
        c.pacer.set_rate_kbps(c.pace_kbps.load(std::memory_order_relaxed));
        std::size_t bytes = 0;
        GstBuffer* head = nullptr;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            head = GST_PAD_PROBE_INFO_BUFFER(info);
            bytes = gst_buffer_get_size(head);
        } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
            for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i)
                bytes += gst_buffer_get_size(gst_buffer_list_get(list, i));
            if (gst_buffer_list_length(list) > 0) head = gst_buffer_list_get(list, 0);
        }
        // A new RTP time stamp starts a new frame.
        bool first_of_frame = true;
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (head && gst_rtp_buffer_map(head, GST_MAP_READ, &rtp)) {
            const uint32_t ts = gst_rtp_buffer_get_timestamp(&rtp);
            gst_rtp_buffer_unmap(&rtp);
            first_of_frame = !c.paced_ts || *c.paced_ts != ts;
            c.paced_ts = ts;
        }
        // The payloader keeps the frame's pts on its packets.
        std::optional<rc_net::Pacer::Clock::time_point> handed_over;
        if (first_of_frame && head && GST_BUFFER_PTS_IS_VALID(head)) {
            const GstClockTime pts = GST_BUFFER_PTS(head);
            std::lock_guard lk(c.video_mu);
            while (!c.pushed_at.empty() && c.pushed_at.front().first < pts) c.pushed_at.pop_front();
            if (!c.pushed_at.empty() && c.pushed_at.front().first == pts) {
                handed_over = c.pushed_at.front().second;
                c.pushed_at.pop_front();
            }
        }
        const auto wait = c.pacer.admit(bytes, first_of_frame, rc_net::Pacer::Clock::now(), handed_over);
        if (wait.count() > 0) g_usleep(static_cast<gulong>(wait.count()));
    });
    return GST_PAD_PROBE_OK;
}

}  // namespace

void detail::on_pad_added_rtpbin(GstElement*, GstPad* pad, gpointer data) {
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

Result<void> Peer::add_video_source() {
    auto& c = *core_;
    ActionGuard g(c);
    if (!g) return fail("session closed");
    GstElement* src = make_element("appsrc");
    GstElement* pay = make_element("rtpvp8pay");
    GstElement* filter = make_element("capsfilter");
    // The payloader hands over a frame's packets as one list; identity takes
    // them one by one, so that the pacing probe on its output sees packets.
    GstElement* pacer = make_element("identity");
    if (!src || !pay || !filter || !pacer) return fail("cannot create the video elements");
    g_object_set(pacer, "silent", TRUE, nullptr);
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
    gst_bin_add_many(GST_BIN(c.pipeline), src, pay, pacer, filter, nullptr);
    if (!gst_element_link_many(src, pay, pacer, filter, nullptr)) return fail("cannot link the video elements");
    GstPad* paced = gst_element_get_static_pad(pacer, "src");
    gst_pad_add_probe(paced, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      pacing_probe, hold(core_), release_ptr);
    gst_object_unref(paced);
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
        // Bounded: frames that never reach the pacer must not pile up.
        if (c.pushed_at.size() >= max_frames_before_pacer) c.pushed_at.pop_front();
        c.pushed_at.emplace_back(c.next_pts, rc_net::Pacer::Clock::now());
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

void Peer::set_video_pace(uint32_t kbps) { core_->pace_kbps.store(kbps, std::memory_order_relaxed); }

void Peer::set_playout_stamp(uint8_t id, std::array<uint8_t, 3> payload) {
    core_->playout_payload = payload;
    core_->playout_id.store(id);
}

}  // namespace rc_net::gst
