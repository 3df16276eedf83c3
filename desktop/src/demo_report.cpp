#include "demo_report.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <rc_net/session.hpp>

#include "config.hpp"
#include "filelog.hpp"
#include "host/capture/frame_stamp.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;

namespace {

constexpr auto report_period = std::chrono::seconds(1);
constexpr std::size_t arrivals_kept = 256;

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

struct RelayState {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::mutex mutex;
    std::deque<std::uint64_t> arrivals_ms;  // of the newest frames, oldest first

    void note_frame(std::size_t size) {
        frames.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(size, std::memory_order_relaxed);
        std::lock_guard lock(mutex);
        arrivals_ms.push_back(wall_ms());
        if (arrivals_ms.size() > arrivals_kept) arrivals_ms.pop_front();
    }
    // The newest arrival at or before `ms`: the decode thread keeps only the
    // newest picture, so that frame is the one the JPEG stored at `ms` shows.
    std::optional<std::uint64_t> arrival_before(std::uint64_t ms) {
        std::lock_guard lock(mutex);
        auto it = std::upper_bound(arrivals_ms.begin(), arrivals_ms.end(), ms);
        if (it == arrivals_ms.begin()) return std::nullopt;
        return *std::prev(it);
    }
};

asio::awaitable<void> relay(std::shared_ptr<RelayState> state, rc_net::IncomingReceiver from,
                            rc_net::IncomingSender to) {
    while (auto v = co_await from.recv()) {
        if (auto* f = v->get_if<rc_net::Incoming::Frame>()) state->note_frame(f->bytes.size());
        if (!co_await to.send(std::move(*v))) break;
    }
    from.close();
}

// Written beside the target and renamed, so a reader never sees half a picture.
bool save_picture(const std::string& path, const std::vector<std::uint8_t>& jpeg) {
    std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

// Follows App.session: after a redial the figures are the new session's.
asio::awaitable<void> viewer_report(std::shared_ptr<App> app, std::shared_ptr<RelayState> state) {
    auto slot = app->frame_slot;
    auto snapshot = env_text("RC_DEMO_SNAPSHOT");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint64_t frames0 = 0, bytes0 = 0, pkts0 = 0, lost0 = 0, seen_ms = 0;
    std::shared_ptr<rc_net::Session> followed;
    bool save_failed = false;
    for (;;) {
        timer.expires_after(report_period);
        co_await timer.async_wait(asio::use_awaitable);
        auto session = app->session.get();
        // Stopped for good, once it had started: no session, or a dead one
        // with nothing to redial.
        if (followed && !app->reconnect.get() && (!session || session->is_closed())) break;
        if (!session) continue;
        if (session != followed) {
            // A new session's counters start at zero.
            followed = session;
            pkts0 = lost0 = 0;
        }
        std::uint64_t frames = state->frames, bytes = state->bytes;
        auto rx = session->stats();
        std::string latency = "-", captured = "-";
        std::vector<std::uint8_t> jpeg;
        std::uint64_t stored = slot->stored_ms.load();
        if (stored != seen_ms) {
            seen_ms = stored;
            if (auto at = state->arrival_before(stored)) latency = fmt::format("{} ms", stored - *at);
            std::uint64_t jpeg_stored = 0;
            {
                std::lock_guard lock(slot->mutex);
                if (slot->jpeg) jpeg = *slot->jpeg;  // a copy: the page may still take the picture
                jpeg_stored = slot->stored_ms.load();  // this picture's own time
            }
            if (auto stamp = host::read_clock_stamp_jpeg(jpeg))
                if (auto age = host::clock_stamp_age_ms(*stamp, jpeg_stored)) captured = fmt::format("{} ms", *age);
        }
        filelog::write_both(fmt::format(
            "[demo] viewer: {} frames/s, {} kbps, {} packets/s, {} lost, frame arrival to JPEG {}, "
            "capture to JPEG {}, {} frames in all",
            frames - frames0, (bytes - bytes0) * 8 / 1000, rx.pkts - pkts0, rx.lost - lost0, latency, captured,
            frames));
        frames0 = frames;
        bytes0 = bytes;
        pkts0 = rx.pkts;
        lost0 = rx.lost;
        if (snapshot && !snapshot->empty() && !jpeg.empty() && !save_picture(*snapshot, jpeg) && !save_failed) {
            save_failed = true;
            filelog::write_both(fmt::format("[demo] cannot save the picture to {}", *snapshot));
        }
    }
}

asio::awaitable<void> host_report(std::shared_ptr<rc_net::Session> session) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint64_t dc0 = 0;
    while (!session->is_closed()) {
        timer.expires_after(report_period);
        co_await timer.async_wait(asio::use_awaitable);
        auto s = session->stats();
        filelog::write_both(fmt::format(
            "[demo] host: {} data-channel messages/s from the viewer, {} in all, {} picture-loss requests",
            s.dc_received - dc0, s.dc_received, s.pli_received));
        dc0 = s.dc_received;
    }
}

}  // namespace

bool demo_report_on() {
    auto v = env_text("RC_DEMO_REPORT");
    return v && !v->empty();
}

void spawn_demo_host_report(asio::any_io_executor ex, std::shared_ptr<rc_net::Session> session) {
    asio::co_spawn(ex, host_report(std::move(session)), asio::detached);
}

void spawn_demo_viewer_report(const AppHandle& h) {
    auto state = std::make_shared<RelayState>();
    auto ex = h.runtime->get_executor();
    h.state->incoming_tap = [state, ex](rc_net::IncomingReceiver rx) {
        auto pair = rc_net::make_incoming();
        asio::co_spawn(ex, relay(state, std::move(rx), std::move(pair.tx)), asio::detached);
        return std::move(pair.rx);
    };
    asio::co_spawn(ex, viewer_report(h.state, std::move(state)), asio::detached);
}

}  // namespace quorlink_desktop
