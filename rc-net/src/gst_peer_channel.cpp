// webrtcbin glue: data channels, and the receive check that keeps a text
// with a NUL out.
#include "gst_peer_internal.hpp"

namespace rc_net::gst {

using namespace detail;

void detail::on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    guarded("on-data-channel handler", [&] {
        auto& c = core_of(data);
        if (c.hooks.on_data_channel)
            c.hooks.on_data_channel(std::make_shared<DataChannel>(
                GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch)), *static_cast<CorePtr*>(data)));
    });
}

namespace {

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
}  // namespace

void detail::on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
    GstElementFactory* f = gst_element_get_factory(element);
    if (f && std::strcmp(GST_OBJECT_NAME(f), "sctpdec") == 0)
        g_signal_connect(element, "pad-added", G_CALLBACK(on_sctpdec_pad_added), nullptr);
}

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

Result<std::shared_ptr<DataChannel>> Peer::create_data_channel(const std::string& label) {
    ActionGuard g(*core_);
    if (!g) return fail("session closed");
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) return fail("webrtcbin refused to create the data channel");
    return std::make_shared<DataChannel>(ch, core_);
}

}  // namespace rc_net::gst
