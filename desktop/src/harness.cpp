#include "harness.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <rc_net/session.hpp>
#include <rc_net/signal.hpp>
#include <rc_net/text.hpp>

#include "config.hpp"
#include "demo_report.hpp"
#include "filelog.hpp"
#include "host/capture/frame_source.hpp"
#include "host/host_session.hpp"
#include "signal_race.hpp"
#include "viewer/frame_pump.hpp"
#include "viewer/supervisor.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;

namespace {

constexpr int viewer_attempts = 15;

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Hosts once: gives the error text, or none after a session that ran.
asio::awaitable<std::optional<std::string>> host_once(const AppHandle& h, const std::string& code) {
    App& app = *h.state;
    auto capture_check = screen_capture_check();
    if (!co_await std::move(capture_check)) co_return screen_capture_refusal_text();
    auto flow = rc_net::signal::host_via_signal(signal_url(), code);
    // Only our own one-shot is cleared afterwards: a newer one belongs to a
    // rendezvous the page started meanwhile.
    auto got = co_await cancellable(app, std::move(flow));
    if (!got) co_return got.error().message;
    // Its own session, however it ends: a net_stop right after the install takes it from App.session.
    auto session = got->session;
    {
        auto neg = std::move(*got);
        co_await replace_session(app, neg.session);
        spawn_host_pumps_raw(h.runtime->get_executor(), app.host_gen, app.capture_height, neg.session,
                             std::move(neg.incoming));
        if (demo_report_on()) spawn_demo_host_report(h.runtime->get_executor(), neg.session);
    }
    filelog::write_both("[harness] autohost: viewer connected");
    co_await session->wait_closed();
    filelog::write_both("[harness] autohost: session ended - re-listening");
    co_return std::nullopt;
}

asio::awaitable<void> host_loop(AppHandle h, std::string code, HarnessTimings t) {
    const std::string shown = mask_code(code);
    const std::string trimmed(trim(code));
    for (;;) {
        filelog::write_both(fmt::format("[harness] autohost: sharing under code {}", shown));
        auto error = co_await host_once(h, trimmed);
        if (!error) continue;
        filelog::write_both(fmt::format("[harness] autohost failed: {}", *error));
        co_await pause(t.retry_pause);
    }
}

asio::awaitable<void> viewer_attempts_run(AppHandle h, std::string code, HarnessTimings t) {
    App& app = *h.state;
    const std::string shown = mask_code(code);
    const std::string trimmed(trim(code));
    if (demo_report_on()) spawn_demo_viewer_report(h);
    for (int attempt = 1; attempt <= viewer_attempts; ++attempt) {
        filelog::write_both(fmt::format("[harness] autoview: connecting to code {} (attempt {})", shown, attempt));
        auto flow = rc_net::signal::viewer_via_signal(signal_url(), trimmed);
        auto got = co_await cancellable(app, std::move(flow));
        if (got) {
            auto neg = std::move(*got);
            app.reconnect.set(ReconnectSpec{ReconnectSpec::Code{trimmed}});
            co_await replace_session(app, neg.session);
            auto ex = h.runtime->get_executor();
            auto incoming = std::move(neg.incoming);
            if (app.incoming_tap) incoming = app.incoming_tap(std::move(incoming));
            spawn_frame_pump(ex, neg.session, std::move(incoming), app.frame_slot);
            spawn_viewer_supervisor(h, neg.session);
            filelog::write_both("[harness] autoview: connected");
            co_return;
        }
        filelog::write_both(fmt::format("[harness] autoview failed: {}", got.error().message));
        co_await pause(t.retry_pause);
    }
}

}  // namespace

std::string mask_code(std::string_view code) {
    std::string_view core = trim(code);
    std::size_t lead = core.empty() ? code.size() : static_cast<std::size_t>(core.data() - code.data());
    // Symbols are UTF-8 sequences: a continuation byte never starts one.
    std::vector<std::string_view> symbols;
    for (std::size_t i = 0; i < core.size();) {
        std::size_t j = i + 1;
        while (j < core.size() && rc_net::text::is_continuation(static_cast<unsigned char>(core[j]))) ++j;
        symbols.push_back(core.substr(i, j - i));
        i = j;
    }
    std::string out(code.substr(0, lead));
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        bool shown = symbols.size() > 2 && (i == 0 || i + 1 == symbols.size());
        out += shown ? std::string(symbols[i]) : std::string("*");
    }
    out += code.substr(lead + core.size());
    return out;
}

asio::awaitable<void> harness(AppHandle app, HarnessTimings t) {
    if (auto code = env_text("RC_AUTOHOST")) {
        if (trim(*code).empty()) {
            filelog::write_both("[harness] autohost: the share code is empty - not hosting");
            co_return;
        }
        co_await host_loop(app, std::move(*code), t);
    } else if (auto code = env_text("RC_AUTOVIEW")) {
        if (trim(*code).empty()) {
            filelog::write_both("[harness] autoview: the share code is empty - not connecting");
            co_return;
        }
        co_await viewer_attempts_run(app, std::move(*code), t);
    }
}

}  // namespace quorlink_desktop
