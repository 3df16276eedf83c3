#include "host/host_session.hpp"

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <rc_net/async.hpp>
#include <rc_net/session.hpp>
#include <rc_net/workers.hpp>

#include "build_info.hpp"
#include "diag.hpp"
#include "filelog.hpp"
#include "host/capture/capture_loop.hpp"
#include "platform/constants.hpp"
#include "shell/shell.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using rc_net::InputMsg;
using rc_net::Session;
using std::chrono::steady_clock;

void store_report(ViewerReport& r, const InputMsg::Stats& n) {
    constexpr auto relaxed = std::memory_order_relaxed;
    const double x10 = std::round(static_cast<double>(n.fps) * 10.0);  // half away from zero
    std::uint32_t fps = 0;
    if (x10 >= 4294967295.0) fps = 4294967295u;
    else if (x10 > 0) fps = static_cast<std::uint32_t>(x10);
    r.fps_x10.store(fps, relaxed);
    r.lost.store(n.lost, relaxed);
    r.jb.store(n.jb, relaxed);
    if (n.rl) r.link.store(*n.rl == 1 ? 2 : 1, relaxed);
    if (n.rtt) r.rtt.store(*n.rtt, relaxed);
    r.reports.fetch_add(1, relaxed);
}

namespace host_meta {

std::string hello(std::string_view version, std::string_view os, std::string_view build) {
    // A build id with a quote or a backslash must not break the viewer's parse.
    auto q = [](std::string_view s) {
        return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return fmt::format(R"({{"t":"hi","ver":{},"os":{},"bld":{}}})", q(version), q(os), q(build));
}

}  // namespace host_meta

std::optional<host::InputMessage> to_injection(InputMsg msg) {
    if (auto* m = msg.get_if<InputMsg::Mouse>())
        return host::MouseInput{m->x, m->y, std::move(m->kind), std::move(m->button)};
    if (auto* k = msg.get_if<InputMsg::Key>()) return host::KeyInput{k->code, k->down};
    if (auto* s = msg.get_if<InputMsg::Scroll>()) return host::ScrollInput{s->dx, s->dy};
    if (auto* t = msg.get_if<InputMsg::Text>()) return host::TextInput{std::move(t->s)};
    return std::nullopt;
}

namespace {

constexpr std::size_t meta_channel_capacity = 8;
constexpr auto heartbeat_period = std::chrono::seconds(5);
constexpr std::uint32_t persistent_send_failures = 300;

void log(std::string_view line) { filelog::write_both(line); }

// True when the data channel opened, false when the session closed first.
asio::awaitable<bool> opened_or_closed(std::shared_ptr<Session> s) {
    auto open = s->wait_open();
    auto closed = s->wait_closed();
    auto first = co_await (std::move(open) || std::move(closed));
    co_return first.index() == 0 && !s->is_closed();
}

asio::awaitable<void> close_session(std::shared_ptr<Session> s) { (void)co_await s->close(); }

// Stops this pipeline's encode thread unless a newer pipeline already runs.
void reap(std::atomic<std::uint64_t>& host_gen, std::uint64_t gen) {
    auto expected = gen;
    if (host_gen.compare_exchange_strong(expected, gen + 1, std::memory_order_acq_rel))
        log(fmt::format("[host] session transport closed - capture stopped (gen {} reaped)", gen));
}

struct SendCounters {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
};

// Ends the video stream when the session closes, so that the send loop
// never has to race a receive (a frame taken by a losing branch would be lost).
asio::awaitable<void> close_on_session_end(std::shared_ptr<Session> s, host::VideoSender ch,
                                           std::shared_ptr<rc_net::Notification> done) {
    auto closed = s->wait_closed();
    auto finished = done->wait();
    co_await (std::move(closed) || std::move(finished));
    ch.close();
}

asio::awaitable<void> diag_lines(std::shared_ptr<SendCounters> c, std::shared_ptr<rc_net::Notification> done) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = steady_clock::now();
    for (;;) {
        log(fmt::format("[diag1s] host sent={} bytes={}", c->frames.exchange(0), c->bytes.exchange(0)));
        next += std::chrono::seconds(1);
        timer.expires_at(next);
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto finished = done->wait();
        auto first = co_await (std::move(tick) || std::move(finished));
        if (first.index() == 1) co_return;
    }
}

asio::awaitable<void> video_send_task(host::VideoReceiver ch, host::VideoSender closer,
                                      std::shared_ptr<std::atomic<std::uint64_t>> host_gen, std::uint64_t gen,
                                      std::shared_ptr<Session> s, std::shared_ptr<std::atomic<bool>> ready,
                                      std::shared_ptr<std::atomic<bool>> resync) {
    auto ex = co_await asio::this_coro::executor;
    if (co_await opened_or_closed(s)) {
        // From here the encode side queues frames, the first one a keyframe.
        ready->store(true, std::memory_order_release);
        auto done = std::make_shared<rc_net::Notification>();
        auto counters = std::make_shared<SendCounters>();
        asio::co_spawn(ex, close_on_session_end(s, std::move(closer), done), asio::detached);
        if (diag_on()) asio::co_spawn(ex, diag_lines(counters, done), asio::detached);
        std::uint32_t failures = 0;
        for (;;) {
            auto got = co_await ch.recv();
            if (!got || s->is_closed()) break;
            auto& item = *got;
            s->set_video_pace(item.pace_kbps);
            auto sent = co_await s->send_video(item.bytes, item.duration);
            if (sent) {
                failures = 0;
                counters->frames.fetch_add(1, std::memory_order_relaxed);
                counters->bytes.fetch_add(item.bytes.size(), std::memory_order_relaxed);
                continue;
            }
            // The viewer lost a reference: the next frame must be a keyframe.
            resync->store(true, std::memory_order_release);
            ++failures;
            if (failures == 1 || failures % 100 == 0)
                log(fmt::format("[host] send_video error #{}: {}", failures, sent.error().message));
            if (failures >= persistent_send_failures) {
                log("[host] send_video failing persistently - closing session");
                (void)co_await s->close();
                break;
            }
        }
        done->notify();
    }
    reap(*host_gen, gen);
}

asio::awaitable<void> meta_task(std::shared_ptr<Session> s, rc_net::Receiver<std::string> ch) {
    if (!co_await opened_or_closed(s)) co_return;
    (void)co_await s->send_meta(host_meta::hello(build::version, platform::name, build::build_id));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = steady_clock::now() + heartbeat_period;
    for (;;) {
        timer.expires_at(next);
        // Waiting takes nothing: a report is never lost to a tick that won.
        auto text = ch.wait_ready();
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto closed = s->wait_closed();
        auto first = co_await (std::move(text) || std::move(tick) || std::move(closed));
        if (first.index() == 0) {
            auto report = ch.try_recv();
            if (!report) {
                if (ch.ended()) co_return;  // the encode thread has ended
                continue;
            }
            if (!co_await s->send_meta(std::move(*report))) co_return;
        } else if (first.index() == 1) {
            next += heartbeat_period;
            if (next < steady_clock::now()) next = steady_clock::now() + heartbeat_period;
            if (!co_await s->send_meta(std::string(host_meta::heartbeat))) co_return;
        } else {
            co_return;
        }
    }
}

asio::awaitable<void> viewer_request_task(std::shared_ptr<Session> s, rc_net::IncomingReceiver rx,
                                          host::InputSender input, host::InputStop input_stop,
                                          std::shared_ptr<std::atomic<std::uint32_t>> capture_height,
                                          std::shared_ptr<ViewerReport> report) {
    // However this task ends, the input thread drops what it still holds queued.
    struct StopInput {
        host::InputStop& stop;
        ~StopInput() { stop.closed->store(true, std::memory_order_release); }
    } stop_input{input_stop};
    for (;;) {
        auto next = rx.recv();
        auto closed = s->wait_closed();
        auto first = co_await (std::move(next) || std::move(closed));
        if (first.index() == 1) co_return;
        auto& got = std::get<0>(first);
        if (!got) co_return;
        auto* in = got->get_if<rc_net::Incoming::Input>();
        if (!in) continue;  // binary messages and video mean nothing to the host
        InputMsg& m = in->msg;
        if (auto* res = m.get_if<InputMsg::SetRes>()) {
            log(fmt::format("[host] viewer requested {}p capture", res->p));
            capture_height->store(res->p, std::memory_order_release);
        } else if (auto* n = m.get_if<InputMsg::Stats>()) {
            store_report(*report, *n);
        } else if (m.is<InputMsg::Kf>()) {
            log("[host] viewer requested a keyframe (video-stall self-heal)");
            s->note_keyframe_request();
        } else if (auto event = to_injection(std::move(m))) {
            // A refusal (a full backlog) is the queue's to log; only a gone
            // input thread ends the task.
            if (input.try_send(std::move(*event)) == rc_net::SendOutcome::closed) co_return;
        }
    }
}

}  // namespace

std::uint64_t spawn_host_pumps_raw(asio::any_io_executor ex, std::shared_ptr<std::atomic<std::uint64_t>> host_gen,
                          std::shared_ptr<std::atomic<std::uint32_t>> capture_height, std::shared_ptr<Session> session,
                          rc_net::IncomingReceiver rx, std::shared_ptr<host::InputQueue> input) {
    const std::uint64_t gen = host_gen->fetch_add(1, std::memory_order_acq_rel) + 1;
    auto report = std::make_shared<ViewerReport>();
    auto [video_tx, video_rx] = host::make_video_channel();
    auto [meta_tx, meta_rx] = rc_net::make_channel<std::string>(meta_channel_capacity);
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto resync = std::make_shared<std::atomic<bool>>(false);

    host::CaptureLoopArgs args;
    args.host_gen = host_gen;
    args.own_gen = gen;
    args.requested_height = capture_height;
    args.feedback = session->sink;
    args.keyframe_requested = session->keyframe_requested;
    args.resync = resync;
    args.ready = ready;
    args.video = video_tx;
    args.report = report;
    args.reports = meta_tx;
    // An encode loop that fails for good ends the session, so the viewer
    // learns of it instead of watching a frozen picture.
    args.on_end = [ex, weak = std::weak_ptr<Session>(session)] {
        if (auto s = weak.lock()) asio::co_spawn(ex, close_session(std::move(s)), asio::detached);
    };
    rc_net::spawn_worker([args = std::move(args), meta = std::move(meta_tx)]() mutable {
        host::capture_loop(std::move(args));
        meta.close();  // the meta task sees the encode side gone
    });

    asio::co_spawn(ex, video_send_task(std::move(video_rx), std::move(video_tx), host_gen, gen, session, ready, resync),
                   asio::detached);
    asio::co_spawn(ex, meta_task(session, std::move(meta_rx)), asio::detached);

    if (!input) input = std::make_shared<host::InputQueue>(host::log_to_file_and_stderr);
    auto [input_tx, input_rx] = host::make_input_channel(std::move(input));
    host::InputStop input_stop;
    input_stop.host_gen = host_gen;
    input_stop.gen = gen;
    host::spawn_input_thread(std::move(input_rx), host::log_to_file_and_stderr, input_stop);
    asio::co_spawn(ex,
                   viewer_request_task(session, std::move(rx), std::move(input_tx), input_stop, capture_height, report),
                   asio::detached);
    return gen;
}

namespace {

asio::awaitable<void> peergone_grace(AppHandle app, std::shared_ptr<Session> s,
                                     std::shared_ptr<std::atomic<std::uint64_t>> host_gen, std::uint64_t gen,
                                     std::chrono::milliseconds grace) {
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto closed = s->wait_closed();
    co_await (std::move(waited) || std::move(closed));
    if (s->transport_connected()) {
        log(fmt::format("[host] peer-gone ignored - media still connected after {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(grace).count()));
        co_await s->wait_closed();
    }
    bool ours = app.state->session.with([&](std::shared_ptr<Session>& current) {
        if (current != s) return false;
        current.reset();
        return true;
    });
    if (!ours) co_return;  // a newer session is current: leave it alone
    log("[host] session ended (transport gone) - capture stopped");
    // Only this session's pipeline stops; a newer one keeps its generation.
    auto expected = gen;
    host_gen->compare_exchange_strong(expected, gen + 1, std::memory_order_acq_rel);
    (void)co_await s->close();
    if (app.shell) app.shell->emit("control-ended", control_ended("lost"));
}

asio::awaitable<void> host_end_watch(AppHandle app, std::shared_ptr<Session> s) {
    co_await s->wait_closed();
    bool ours = app.state->session.with([&](std::shared_ptr<Session>& current) {
        if (current != s) return false;
        current.reset();
        return true;
    });
    if (!ours) co_return;
    const bool left = s->ended_by_peer();
    log(left ? "[host] the viewer ended the session - capture stopped"
             : "[host] session ended (transport gone) - capture stopped");
    (void)co_await s->close();
    if (app.shell) app.shell->emit("control-ended", control_ended(left ? "viewer-left" : "lost"));
}

}  // namespace

nlohmann::ordered_json control_ended(std::string_view reason) {
    nlohmann::ordered_json j;
    j["reason"] = reason;
    return j;
}

void spawn_host_end_watch(const AppHandle& app, std::shared_ptr<Session> session) {
    asio::co_spawn(app.runtime->get_executor(), host_end_watch(app, std::move(session)), asio::detached);
}

void spawn_peergone_grace(const AppHandle& app, std::shared_ptr<Session> session,
                          std::shared_ptr<std::atomic<std::uint64_t>> host_gen, std::uint64_t gen,
                          std::chrono::milliseconds grace) {
    asio::co_spawn(app.runtime->get_executor(), peergone_grace(app, std::move(session), std::move(host_gen), gen, grace),
                   asio::detached);
}

}  // namespace quorlink_desktop
