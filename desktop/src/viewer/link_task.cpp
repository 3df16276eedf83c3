#include "viewer/link_task.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <rc_net/session.hpp>

namespace quorlink_desktop {

namespace asio = boost::asio;

rc_net::InputMsg::Stats build_report(std::uint32_t pictures, double window_s, const rc_net::RxStats& before,
                                     const rc_net::RxStats& now, LinkKind kind) {
    rc_net::InputMsg::Stats s;
    s.fps = static_cast<float>(pictures / std::max(window_s, 0.1));
    s.lost = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(increase(now.lost, before.lost), std::numeric_limits<std::uint32_t>::max()));
    s.jb = 0;
    if (kind != LinkKind::unknown) s.rl = kind == LinkKind::relay ? 1 : 0;
    return s;
}

std::string format_link_diag(const rc_net::RxStats& before, const rc_net::RxStats& now, std::uint64_t frames) {
    return fmt::format("[diag1s] viewer rtp={} lost={} gaps={} pli={} vfr={}", increase(now.pkts, before.pkts),
                       increase(now.lost, before.lost), increase(now.gaps, before.gaps),
                       increase(now.pli_sent, before.pli_sent), frames);
}

namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// What wakes the link loop. Every source feeds one channel of one place, so
// the loop takes one event at a time and none is lost to a race.
struct LinkEvent {
    enum class Kind { incoming, rx_end, closed, report_tick, diag_tick };
    Kind kind = Kind::incoming;
    std::optional<rc_net::Incoming> value;
};
using Events = rc_net::Sender<LinkEvent>;

// A tick served this much after its time counts as late: the next one then
// comes a full period after it, never in a burst.
constexpr auto late_slack = std::chrono::milliseconds(5);

// Waits until cancelled: a source that has said its last word must not end
// the race, only the loop does.
asio::awaitable<void> park() {
    asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> feed_incoming(rc_net::IncomingReceiver& rx, Events& ev) {
    for (;;) {
        auto v = co_await rx.recv();
        if (!v) break;
        LinkEvent e{LinkEvent::Kind::incoming, std::move(*v)};
        co_await ev.send(std::move(e));
    }
    LinkEvent end{LinkEvent::Kind::rx_end, std::nullopt};
    co_await ev.send(std::move(end));
    co_await park();
}

asio::awaitable<void> feed_closed(rc_net::Session& session, Events& ev) {
    co_await session.wait_closed();
    LinkEvent closed{LinkEvent::Kind::closed, std::nullopt};
    co_await ev.send(std::move(closed));
    co_await park();
}

asio::awaitable<void> feed_ticks(Events& ev, LinkEvent::Kind kind, std::chrono::milliseconds period) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
        t.expires_at(next);
        co_await t.async_wait(asio::use_awaitable);
        LinkEvent tick{kind, std::nullopt};
        co_await ev.send(std::move(tick));
        auto served = Clock::now();
        next = served > next + late_slack ? served + period : next + period;
    }
}

class LinkLoop {
public:
    LinkLoop(FrameSender& frames, rc_net::Session& session, JpegFrameSlot& slot, const LinkTaskOpts& opts)
        : frames_(frames), session_(session), slot_(slot), opts_(opts) {}

    asio::awaitable<void> run(rc_net::Receiver<LinkEvent>& ev) {
        report_prev_ = diag_prev_ = session_.stats();
        window_start_ = Clock::now();
        for (;;) {
            auto got = co_await ev.recv();
            if (!got) co_return;
            LinkEvent& e = *got;
            switch (e.kind) {
            case LinkEvent::Kind::incoming:
                if (!on_incoming(std::move(*e.value))) co_return;
                break;
            case LinkEvent::Kind::rx_end:
            case LinkEvent::Kind::closed:
                co_return;
            case LinkEvent::Kind::report_tick:
                co_await report();
                break;
            case LinkEvent::Kind::diag_tick: {
                auto now = session_.stats();
                opts_.log(format_link_diag(diag_prev_, now, frames_forwarded_));
                diag_prev_ = now;
                frames_forwarded_ = 0;
                break;
            }
            }
        }
    }

private:
    // False when the decode thread is gone.
    bool on_incoming(rc_net::Incoming in) {
        if (auto* f = in.get_if<rc_net::Incoming::Frame>()) {
            ++pictures_;
            ++frames_forwarded_;
            return frames_.try_send(std::move(f->bytes)) == rc_net::SendOutcome::sent;
        }
        if (auto* b = in.get_if<rc_net::Incoming::Blob>()) {
            // A ready-made JPEG from the host: straight to the slot.
            ++pictures_;
            store_jpeg(slot_, std::move(b->bytes));
        }
        return true;
    }

    asio::awaitable<void> report() {
        if (kind_ == LinkKind::unknown) {
            if (auto info = co_await session_.link()) {
                kind_ = info->relay ? LinkKind::relay : LinkKind::direct;
                opts_.log(fmt::format("[viewer] link={} (canvas) {}", info->relay ? "Relay" : "Direct", info->pair));
            }
        }
        auto now = session_.stats();
        double secs = std::chrono::duration<double>(Clock::now() - window_start_).count();
        rc_net::InputMsg msg{build_report(pictures_, secs, report_prev_, now, kind_)};
        auto sent = co_await session_.send_input(std::move(msg));
        (void)sent;  // not open yet, or gone: the next report follows
        report_prev_ = now;
        pictures_ = 0;
        window_start_ = Clock::now();
    }

    FrameSender& frames_;
    rc_net::Session& session_;
    JpegFrameSlot& slot_;
    const LinkTaskOpts& opts_;
    rc_net::RxStats report_prev_, diag_prev_;
    Clock::time_point window_start_;
    std::uint32_t pictures_ = 0;
    std::uint64_t frames_forwarded_ = 0;
    LinkKind kind_ = LinkKind::unknown;
};

}  // namespace

asio::awaitable<void> run_link_task(FrameSender frames, std::shared_ptr<rc_net::Session> session,
                                    rc_net::IncomingReceiver rx, std::shared_ptr<JpegFrameSlot> slot,
                                    LinkTaskOpts opts) {
    using namespace asio::experimental::awaitable_operators;
    auto [ev, ev_rx] = rc_net::make_channel<LinkEvent>(1);
    LinkLoop loop(frames, *session, *slot, opts);

    auto main = loop.run(ev_rx);
    auto incoming = feed_incoming(rx, ev);
    auto closed = feed_closed(*session, ev);
    auto reports = feed_ticks(ev, LinkEvent::Kind::report_tick, report_period);
    auto diags = opts.diag ? feed_ticks(ev, LinkEvent::Kind::diag_tick, link_diag_period) : park();
    // Only the loop ends on its own; the sources are cancelled then.
    auto all = std::move(main) || std::move(incoming) || std::move(closed) || std::move(reports) || std::move(diags);
    co_await std::move(all);
}

}  // namespace quorlink_desktop
