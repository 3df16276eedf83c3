#include "rc_net/session.hpp"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pc.hpp"
#include "rc_net/blocking.hpp"
#include "rc_net/datachannel.hpp"
#include "rc_net/log.hpp"
#include "rc_net/rtp.hpp"
#include "rc_net/text.hpp"
#include "rc_net/video_rx.hpp"
#include "rc_net/workers.hpp"
#include "session_internal.hpp"

namespace rc_net {

namespace asio = boost::asio;

namespace {

constexpr auto gathering_limit = std::chrono::seconds(10);
constexpr auto inbound_silence_limit = std::chrono::seconds(12);
constexpr auto watch_tick = std::chrono::seconds(1);
// How long a close waits for the peer to acknowledge the channel's close
// before the transport goes; a vanished peer costs no more than this.
constexpr auto dc_close_limit = std::chrono::milliseconds(500);

}  // namespace

// ---- incoming ----

Delivery deliver(const IncomingSender& tx, Incoming v, RxCounters& counters, Life& life) {
    if (life.closed.load(std::memory_order_acquire)) return Delivery::gone;
    const bool frame = v.is<Incoming::Frame>();
    switch (tx.post(std::move(v))) {
    case SendOutcome::sent:
        if (frame) counters.frames.fetch_add(1, std::memory_order_relaxed);
        return Delivery::taken;
    case SendOutcome::closed: return Delivery::gone;
    case SendOutcome::full:
        // Only reachable when the application stopped reading for a long time.
        if (frame) {
            // A picture can be lost: the video receiver asks for the next keyframe.
            if (auto n = counters.incoming_dropped.fetch_add(1, std::memory_order_relaxed); n % 150 == 0)
                log("incoming backlog full: {} video frames dropped", n + 1);
            return Delivery::dropped;
        }
        // An input value (a key-up) cannot: the session ends instead.
        life.end(fmt::format("incoming backlog full ({} values or {} MiB waiting) with a data-channel message "
                             "arriving: the application stopped reading",
                             incoming_capacity + incoming_overflow, incoming_max_bytes >> 20));
        return Delivery::gone;
    }
    return Delivery::gone;
}

// ---- Life ----

void Life::die(const char* why) {
    if (closed.exchange(true)) return;
    log("transport {} -> session closed", why);
    closed_n.notify();
}

void Life::end(std::string_view why) {
    if (closed.exchange(true)) return;
    log("{} -> session closed", why);
    closed_n.notify();
}

void Life::peer_closed(std::string_view how) {
    if (closed.load()) return;
    by_peer.store(true);
    if (closed.exchange(true)) {
        by_peer.store(false);  // our own close came first
        return;
    }
    log("{} -> session closed", how);
    closed_n.notify();
}

// ---- helpers ----

namespace {

// webrtcbin accepts any text as SDP (0 media sections), so check the shape first.
Result<void> check_sdp(std::string_view sdp) {
    std::size_t eol = sdp.find('\n');
    std::string_view first = sdp.substr(0, eol);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first != "v=0") return fail("malformed SDP: the first line is not v=0");
    if (sdp.find("\nm=") == std::string_view::npos) return fail("malformed SDP: no media (m=) line");
    return {};
}

std::string trim_copy(std::string s) {
    std::string out(text::trim(s, " \t\r\n"));
    if (!out.empty()) out += "\r\n";
    return out;
}

// The payload type of VP8 in an offer ("a=rtpmap:<pt> VP8/90000"), -1 when
// none. A plain scan: the text comes from the network.
int vp8_payload_type(std::string_view sdp) {
    constexpr std::string_view tag = "a=rtpmap:";
    for (std::size_t at = sdp.find(tag); at != std::string_view::npos; at = sdp.find(tag, at + 1)) {
        std::size_t i = at + tag.size();
        int pt = 0;
        std::size_t digits = 0;
        while (i < sdp.size() && digits < 4 && sdp[i] >= '0' && sdp[i] <= '9') {
            pt = pt * 10 + (sdp[i++] - '0');
            ++digits;
        }
        if (digits == 0 || pt > 127) continue;
        std::string_view rest = sdp.substr(i, 10);
        auto upper = [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch; };
        constexpr std::string_view want = " VP8/90000";
        if (rest.size() == want.size() &&
            std::equal(rest.begin(), rest.end(), want.begin(), [&](char a, char b) { return upper(a) == b; }))
            return pt;
    }
    return -1;
}

// Caps for the viewer's transceiver: the offer's VP8 payload type, our
// feedback and the offer's extension ids, so that the answer keeps them.
std::string receive_caps(std::string_view offer, bool playout_on, int pt) {
    auto exts = video_extmaps_from_sdp(offer);
    std::string caps = fmt::format(
        "application/x-rtp,media=video,encoding-name=VP8,payload={},clock-rate=90000,"
        "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true",
        pt);
    if (uint8_t id = find_ext_id(exts, cc::twcc_uri)) caps += fmt::format(",extmap-{}=(string){}", id, cc::twcc_uri);
    if (playout_on)
        if (uint8_t id = find_ext_id(exts, playout::uri))
            caps += fmt::format(",extmap-{}=(string){}", id, playout::uri);
    return caps;
}

bool is_vp8_keyframe(std::span<const uint8_t> frame) { return !frame.empty() && (frame[0] & 1) == 0; }

gst::Hooks common_hooks(const std::shared_ptr<Life>& life) {
    gst::Hooks h;
    h.on_state = [life](gst::PcState st) {
        life->state.store(static_cast<int>(st));
        if (st == gst::PcState::Connected) life->connected_once.store(true);
        if (st == gst::PcState::Failed) life->die("failed");
        if (st == gst::PcState::Closed) life->die("closed");
    };
    h.on_error = [life](bool from_sctp, std::string_view text) {
        if (life->closed.load()) return;
        log("pipeline error: {}", text);
        // A browser's pc.close() shows up only as an SCTP write error.
        if (from_sctp) life->peer_closed("the peer closed the connection");
        else life->die("failed");
    };
    return h;
}

gst::DcHooks dc_hooks(const std::shared_ptr<Life>& life, const IncomingSender& tx,
                     const std::shared_ptr<RxCounters>& counters, const std::shared_ptr<ReasmBudget>& budget) {
    auto inbox = std::make_shared<DcInbox>(budget);
    gst::DcHooks h;
    h.on_open = [life] {
        life->open.store(true);
        life->open_n.notify();
    };
    // Our own close marks the session closed before it closes the channel,
    // so a close seen here while the session lives came from the peer.
    h.on_close = [life] { life->peer_closed("the peer closed the data channel"); };
    // Every message counts as a sign of life, also the ones nobody reads.
    h.on_text = [inbox, tx, counters, life](std::string_view text) {
        counters->dc_received.fetch_add(1, std::memory_order_relaxed);
        if (auto v = inbox->on_text(text)) deliver(tx, std::move(*v), *counters, *life);
    };
    h.on_binary = [inbox, tx, counters, life](std::span<const uint8_t> bytes) {
        counters->dc_received.fetch_add(1, std::memory_order_relaxed);
        if (auto v = inbox->on_binary(bytes)) deliver(tx, std::move(*v), *counters, *life);
    };
    return h;
}

// Watches for a peer that vanished without a word: ICE keepalives alone take
// about 50 s to fail the pair, so nothing arriving for 12 s on a link that was
// up counts as a failed transport.
asio::awaitable<void> silence_watch(std::weak_ptr<gst::Peer> weak, std::weak_ptr<Life> weak_life) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool watching = false;
    for (;;) {
        timer.expires_after(watch_tick);
        co_await timer.async_wait(asio::use_awaitable);
        // Weak handles: a pending watch keeps nothing of the session alive.
        auto life = weak_life.lock();
        auto peer = weak.lock();
        if (!life || !peer || life->closed.load()) co_return;
        if (!watching) watching = peer->watch_inbound();
        int64_t last = peer->last_inbound_ns();
        if (!watching || last == 0 || !life->connected_once.load()) continue;
        auto silent = std::chrono::nanoseconds(gst::monotonic_ns() - last);
        if (silent >= inbound_silence_limit) {
            if (!life->closed.load())
                log("nothing received for {} s", std::chrono::duration_cast<std::chrono::seconds>(silent).count());
            life->die("failed");
            co_return;
        }
    }
}

// Viewer: the host's video from the jitterbuffer probe into the frame assembler.
struct VideoIn {
    std::mutex mu;
    int vp8_pt = 96;
    std::unique_ptr<VideoReceiver> rx;
    bool ended = false;
};

void on_video_packet(VideoIn& vin, SessionParts& parts, std::span<const uint8_t> pkt) {
    auto view = parse_rtp(pkt);
    std::lock_guard lk(vin.mu);
    if (!view) {
        // The receiver counts malformed packets; before the track is known
        // there is nothing to count them against.
        if (vin.rx && !vin.ended) vin.rx->on_packet(pkt);
        return;
    }
    // The RTX jitterbuffer also fires; only the VP8 payload type names the track.
    if (vin.ended || view->payload_type != vin.vp8_pt) return;
    if (!vin.rx) {
        VideoReceiver::Hooks hooks;
        hooks.on_ssrc = [remote = parts.remote_ssrc](uint32_t ssrc) { remote->store(ssrc); };
        hooks.send_pli = [peer_ref = parts.peer_ref, remote = parts.remote_ssrc]() {
            auto peer = peer_ref->get();
            if (!peer) return false;
            const uint32_t ssrc = remote->load();
            // Never push RTCP from the streaming thread that carries the media;
            // the pool, not the caller's runtime, which may be gone by now.
            asio::post(blocking_pool(), [weak = std::weak_ptr<gst::Peer>(peer), ssrc] {
                if (auto p = weak.lock()) (void)p->push_rtcp(make_pli(0, ssrc));
            });
            return true;
        };
        hooks.deliver = [tx = parts.tx, counters = parts.counters, life = parts.life](std::vector<uint8_t>&& bytes) {
            return deliver(tx, Incoming::Frame{std::move(bytes)}, *counters, *life);
        };
        vin.rx = std::make_unique<VideoReceiver>(parts.counters, parts.gate, std::move(hooks));
    }
    // The receiver follows the track's SSRC, also when the host's stream moves to another.
    if (!vin.rx->on_packet(*view)) vin.ended = true;
}

SessionParts make_parts() {
    SessionParts p;
    auto pair = make_incoming();
    p.tx = std::move(pair.tx);
    p.rx = std::make_shared<IncomingReceiver>(std::move(pair.rx));
    p.life = std::make_shared<Life>();
    p.dc = std::make_shared<DcSlot>();
    p.keyframe = std::make_shared<std::atomic<bool>>(false);
    p.remote_ssrc = std::make_shared<std::atomic<uint32_t>>(0);
    p.gate = std::make_shared<PliGate>();
    p.counters = std::make_shared<RxCounters>();
    p.peer_ref = std::make_shared<PeerRef>();
    p.reasm_budget = std::make_shared<ReasmBudget>();
    return p;
}

}  // namespace

std::shared_ptr<gst::Peer> PeerRef::get() const {
    std::lock_guard lk(mu);
    return weak.lock();
}

// ---- Session ----

namespace detail {
struct SessionShared : SessionParts {
    std::shared_ptr<gst::Peer> peer;
    std::shared_ptr<cc::FeedbackSink> sink;
    std::shared_ptr<cc::CcInterceptor> cc;
    std::shared_ptr<playout::PlayoutDelayInterceptor> playout;
    std::shared_ptr<VideoIn> video_in;
    std::atomic<bool> sent_keyframe{false};
};
// After set-local: wait (bounded) for gathering and read the description
// with every candidate in it.
Result<std::string> gathered_description(gst::Peer& peer, std::string_view doing) {
    // Probe the transport's source now: a probe added once packets flow
    // was never called in practice.
    peer.watch_inbound();
    if (!peer.wait_gathering(gathering_limit))
        log("ICE gathering not complete after {} s; {} the candidates found so far",
            gathering_limit.count(), doing);
    auto local = peer.local_description();
    if (!local) return fail("no local description");
    return *local;
}

Session::Opened opened(asio::any_io_executor ex, std::shared_ptr<SessionShared> shared, SessionParts parts,
                       std::string sdp, bool has_video) {
    asio::co_spawn(ex, silence_watch(shared->peer, parts.life), asio::detached);
    Session::Opened out;
    out.incoming = std::move(*parts.rx);
    out.sdp = std::move(sdp);
    out.session = std::make_shared<Session>(std::move(shared), has_video);
    return out;
}
}  // namespace detail

Session::Session(std::shared_ptr<detail::SessionShared> shared, bool has_video)
    : keyframe_requested(shared->keyframe), sink(shared->sink), s_(std::move(shared)), has_video_(has_video) {}

Session::~Session() { s_->tx.close(); }

namespace {

// The session record takes the new connection's parts.
void adopt(detail::SessionShared& shared, SessionParts& parts, const PcParts& pc) {
    shared.peer = pc.peer;
    shared.sink = pc.sink;
    shared.cc = pc.cc;
    shared.playout = pc.playout;
    parts.peer_ref->set(pc.peer);
}

// A build that failed or that its caller gave up: the connection, if one was
// made, goes now. That also wakes a gathering wait still running on the pool.
// A counted worker, so that a quit or a test's end waits for the teardown
// instead of tearing GStreamer down under it.
void abandon(const SessionParts& parts) {
    parts.life->closed.store(true);
    if (auto p = parts.peer_ref->get()) spawn_worker([p] { p->teardown(); });
}

}  // namespace

asio::awaitable<Result<Session::Opened>> Session::offer(std::vector<RtcIceServer> ice_servers) {
    auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<detail::SessionShared>();
    static_cast<SessionParts&>(*shared) = make_parts();
    SessionParts parts = *shared;

    gst::Hooks hooks = common_hooks(parts.life);
    hooks.on_feedback = [kf = parts.keyframe, counters = parts.counters](unsigned type, unsigned fmt, uint32_t,
                                                                         uint32_t, std::span<const uint8_t>) {
        // Picture-loss indications only; full intra requests are ignored.
        if (type == 206 && fmt == 1) on_pli_received(*kf, *counters);
    };

    // Owns all it uses: a caller that gives up returns while this still runs on the pool.
    auto build = [shared, parts, hooks = std::move(hooks),
                  ice_servers = std::move(ice_servers)]() mutable -> Result<std::string> {
        auto pc = new_pc(ice_servers, gst::Role::Host, std::move(hooks));
        if (!pc) return std::unexpected(pc.error());
        adopt(*shared, parts, *pc);
        if (parts.life->closed.load()) return fail("cancelled");
        auto& peer = *pc->peer;
        if (auto r = peer.add_video_source(); !r) return std::unexpected(r.error());
        auto ch = peer.create_data_channel("rc");
        if (!ch) return std::unexpected(ch.error());
        gst::wire_dc(*ch, dc_hooks(parts.life, parts.tx, parts.counters, parts.reasm_budget));
        {
            std::lock_guard lk(parts.dc->mu);
            parts.dc->ch = *ch;
        }
        auto sdp = peer.create_offer();
        if (!sdp) return std::unexpected(sdp.error());
        if (auto r = peer.set_local(true, *sdp); !r) return std::unexpected(r.error());
        return detail::gathered_description(peer, "offering");
    };
    auto built = co_await run_blocking(std::move(build));
    if (!built) {
        abandon(parts);
        co_return std::unexpected(built.error());
    }
    co_return detail::opened(ex, std::move(shared), std::move(parts), std::move(*built), true);
}

asio::awaitable<Result<Session::Opened>> Session::answer(std::string offer_sdp,
                                                         std::vector<RtcIceServer> ice_servers) {
    auto ex = co_await asio::this_coro::executor;
    std::string offer = trim_copy(std::move(offer_sdp));
    if (auto r = check_sdp(offer); !r) co_return std::unexpected(r.error());

    auto shared = std::make_shared<detail::SessionShared>();
    static_cast<SessionParts&>(*shared) = make_parts();
    SessionParts parts = *shared;
    auto vin = std::make_shared<VideoIn>();
    shared->video_in = vin;
    int pt = vp8_payload_type(offer);
    if (pt >= 0) vin->vp8_pt = pt;

    gst::Hooks hooks = common_hooks(parts.life);
    hooks.on_data_channel = [life = parts.life, tx = parts.tx, slot = parts.dc, counters = parts.counters,
                             budget = parts.reasm_budget](std::shared_ptr<gst::DataChannel> ch) {
        // Wired before it is published; sends go to the newest channel.
        gst::wire_dc(ch, dc_hooks(life, tx, counters, budget));
        std::lock_guard lk(slot->mu);
        slot->ch = std::move(ch);
    };
    hooks.on_rtp_in = [vin, parts](std::span<const uint8_t> pkt) mutable { on_video_packet(*vin, parts, pkt); };

    auto build = [shared, parts, vin, offer, hooks = std::move(hooks),
                  ice_servers = std::move(ice_servers)]() mutable -> Result<std::string> {
        auto pc = new_pc(ice_servers, gst::Role::Viewer, std::move(hooks));
        if (!pc) return std::unexpected(pc.error());
        adopt(*shared, parts, *pc);
        if (parts.life->closed.load()) return fail("cancelled");
        auto& peer = *pc->peer;
        peer.set_receive_caps(receive_caps(offer, pc->playout != nullptr, vin->vp8_pt));
        if (auto r = peer.set_remote(true, offer); !r) return std::unexpected(r.error());
        auto sdp = peer.create_answer();
        if (!sdp) return std::unexpected(sdp.error());
        if (auto r = peer.set_local(false, *sdp); !r) return std::unexpected(r.error());
        return detail::gathered_description(peer, "answering with");
    };
    auto built = co_await run_blocking(std::move(build));
    if (!built) {
        abandon(parts);
        co_return std::unexpected(built.error());
    }
    co_return detail::opened(ex, std::move(shared), std::move(parts), std::move(*built), false);
}

asio::awaitable<Result<void>> Session::set_answer(std::string answer_sdp) {
    std::string sdp = trim_copy(std::move(answer_sdp));
    if (auto r = check_sdp(sdp); !r) co_return std::unexpected(r.error());
    auto s = s_;
    auto apply = [s, sdp]() -> Result<void> {
        if (auto r = s->peer->set_remote(false, sdp); !r) return std::unexpected(r.error());
        // The ids the answer kept are the ones the packets may carry.
        auto exts = video_extmaps_from_sdp(sdp);
        s->cc->bind_local_stream(exts);
        if (s->playout) {
            s->playout->bind_local_stream(exts);
            s->peer->set_playout_stamp(s->playout->ext_id(), s->playout->payload());
        }
        return {};
    };
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto applied = co_await run_blocking(std::move(apply));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        // Given up while webrtcbin may still be applying it: the session is
        // of no use, so it ends as by close, without waiting for the call.
        s->life->closed.store(true);
        s->life->closed_n.notify();
        spawn_worker([s] {
            s->peer->teardown();
            s->tx.close();
        });
    }
    co_return applied;
}

asio::awaitable<Result<void>> Session::close() {
    s_->life->closed.store(true);
    s_->life->closed_n.notify();
    auto s = s_;
    auto teardown = [s] {
        // The channel's close tells the peer at once; the transport going
        // alone would leave it to notice the silence.
        std::shared_ptr<gst::DataChannel> ch;
        {
            std::lock_guard lk(s->dc->mu);
            ch = s->dc->ch;
        }
        if (ch && !s->life->by_peer.load()) (void)ch->close_and_wait(dc_close_limit);
        s->peer->teardown();
        return true;
    };
    co_await run_blocking(std::move(teardown));
    // Every producer is stopped: the receiver gets what is queued, then the end.
    s_->tx.close();
    co_return Result<void>{};
}

asio::awaitable<void> Session::wait_open() {
    auto life = s_->life;
    co_await life->open_n.wait();
}
asio::awaitable<void> Session::wait_closed() {
    auto life = s_->life;
    co_await life->closed_n.wait();
}

bool Session::is_closed() const { return s_->life->closed.load(); }
bool Session::ended_by_peer() const { return s_->life->by_peer.load(); }
bool Session::was_connected() const { return s_->life->open.load() || s_->life->connected_once.load(); }

asio::awaitable<OpenWait> open_within(Session& s, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    boost::system::error_code ec;
    auto open = s.wait_open();
    auto closed = s.wait_closed();
    auto expired = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto first = co_await (std::move(open) || std::move(closed) || std::move(expired));
    if (first.index() == 0 && !s.is_closed()) co_return OpenWait::open;
    if (s.is_closed()) co_return OpenWait::closed;
    co_return OpenWait::timed_out;
}

bool Session::transport_connected() const {
    return !s_->life->closed.load() && s_->life->state.load() == static_cast<int>(gst::PcState::Connected);
}

Result<std::shared_ptr<DataChannel>> Session::dc() const {
    std::lock_guard lk(s_->dc->mu);
    if (!s_->dc->ch) return fail("data channel not ready");
    return std::shared_ptr<DataChannel>(s_->dc->ch);
}

asio::awaitable<Result<void>> Session::send_input(InputMsg msg) {
    auto ch = dc();
    if (!ch) co_return std::unexpected(ch.error());
    co_return (*ch)->send_text(encode(msg));
}

asio::awaitable<Result<void>> Session::send_meta(std::string text) {
    auto ch = dc();
    if (!ch) co_return std::unexpected(ch.error());
    co_return (*ch)->send_text(text);
}

asio::awaitable<Result<void>> Session::send_video(std::span<const std::uint8_t> frame,
                                                  std::chrono::nanoseconds duration) {
    if (!has_video_) co_return fail("this session has no outbound video track (viewer side)");
    if (s_->life->closed.load()) co_return fail("session closed");
    bool key = is_vp8_keyframe(frame);
    // webrtcbin queues everything pushed before DTLS is up and sends it in
    // one burst later: hold frames back until the link is up, then start at
    // a keyframe. A frame held back in a later spell is a reference the
    // viewer never gets: the picture resumes only at a keyframe.
    if (s_->life->state.load() != static_cast<int>(gst::PcState::Connected)) {
        if (s_->sent_keyframe.exchange(false)) s_->keyframe->store(true);
        co_return Result<void>{};
    }
    if (!s_->sent_keyframe.load()) {
        if (!key) {
            s_->keyframe->store(true);
            co_return Result<void>{};
        }
        s_->sent_keyframe.store(true);
    }
    co_return s_->peer->push_video(frame, duration, key);
}

void Session::set_video_pace(std::uint32_t kbps) {
    if (has_video_) s_->peer->set_video_pace(kbps);
}

asio::awaitable<Result<bool>> Session::request_keyframe() {
    auto s = s_;
    auto request = [s]() -> Result<bool> {
        return rc_net::request_keyframe(s->remote_ssrc->load(), *s->gate, *s->counters,
                                        [&](uint32_t ssrc) { return s->peer->push_rtcp(make_pli(0, ssrc)); });
    };
    co_return co_await run_blocking(std::move(request));
}

void Session::note_keyframe_request() { s_->keyframe->store(true); }

asio::awaitable<std::optional<LinkInfo>> Session::link() {
    auto s = s_;
    auto query = [s] { return s->peer->selected_pair(); };
    auto pair = co_await run_blocking(std::move(query));
    if (!pair) co_return std::nullopt;
    LinkInfo info;
    info.relay = pair->find("relay") != std::string::npos;
    info.pair = std::move(*pair);
    co_return info;
}

RxStats Session::stats() const { return s_->counters->snapshot(); }

}  // namespace rc_net

// ---- test access ----

#include "session_testing.hpp"

namespace rc_net::detail {

_GstElement* SessionAccess::webrtcbin(const Session& s) { return s.s_->peer->webrtcbin(); }

Result<void> SessionAccess::push_rtcp(const Session& s, std::span<const std::uint8_t> packet) {
    return s.s_->peer->push_rtcp(packet);
}

std::size_t SessionAccess::reasm_held(const Session& s) { return s.s_->reasm_budget->held(); }

void SessionAccess::set_link_up(const Session& s, bool up) {
    s.s_->life->state.store(static_cast<int>(up ? gst::PcState::Connected : gst::PcState::Disconnected));
}

std::shared_ptr<SessionShared> SessionAccess::shared(const Session& s) { return s.s_; }

}  // namespace rc_net::detail

#include "rc_net/testing.hpp"

namespace rc_net::test {

boost::asio::awaitable<void> vanish(Session& s) {
    auto shared = detail::SessionAccess::shared(s);
    shared->life->closed.store(true);
    shared->life->closed_n.notify();
    auto teardown = [shared] {
        shared->peer->teardown();
        return true;
    };
    co_await run_blocking(std::move(teardown));
    shared->tx.close();
}

}  // namespace rc_net::test
