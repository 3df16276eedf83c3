#include "watchdog.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <rc_net/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "filelog.hpp"

namespace quorlink_desktop {

namespace asio = boost::asio;

namespace watchdog {

std::optional<std::uint64_t> reload_due(std::uint64_t stored_ms, std::uint64_t pulled_ms, std::uint64_t now_ms,
                                        std::uint64_t last_reload_ms) {
    if (pulled_ms == 0 || stored_ms == 0) return std::nullopt;
    const std::uint64_t pull_gap = age_ms(now_ms, pulled_ms);
    if (age_ms(now_ms, stored_ms) > flowing_max_age_ms || pull_gap <= stalled_after_ms ||
        age_ms(now_ms, last_reload_ms) <= reload_spacing_ms)
        return std::nullopt;
    return pull_gap / 1000;
}

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

// Asks the shell through `start` (which hands a completion callback to the
// shell) and waits for the answer, at most `timeout`; none on timeout.
template <class T, class Start>
asio::awaitable<std::optional<T>> ask(Start start, std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // The callback may come after the deadline, or never: it keeps its
    // sending end, which is bound to no runtime.
    auto [tx, rx] = rc_net::make_channel<T>(1);
    start([tx = std::move(tx)](T value) { (void)tx.try_send(std::move(value)); });
    asio::steady_timer timer(ex, timeout);
    auto answer = rx.recv();
    auto deadline = timer.async_wait(asio::use_awaitable);
    auto got = co_await (std::move(answer) || std::move(deadline));
    if (got.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(got));
}

std::string no_answer(std::chrono::milliseconds timeout) {
    return fmt::format("the shell did not answer within {} ms", timeout.count());
}

asio::awaitable<void> reload_page(shell::Shell& shell, const LogFn& log, std::chrono::milliseconds timeout) {
    using UrlAnswer = std::optional<rc_net::Result<std::string>>;
    auto ask_url = [&shell](shell::Shell::UrlDone done) { shell.webview_url(window_label, std::move(done)); };
    auto url = co_await ask<UrlAnswer>(ask_url, timeout);
    if (!url) {
        log(fmt::format("[watchdog] webview url unavailable: {}", no_answer(timeout)));
        co_return;
    }
    if (!*url) co_return;  // no window "main"
    if (!**url) {
        log(fmt::format("[watchdog] webview url unavailable: {}", (**url).error().message));
        co_return;
    }
    std::string address = std::move(***url);
    auto ask_navigate = [&shell, &address](shell::Shell::NavigateDone done) {
        shell.navigate(window_label, address, std::move(done));
    };
    auto navigated = co_await ask<rc_net::Result<void>>(ask_navigate, timeout);
    if (!navigated) log(fmt::format("[watchdog] webview reload failed: {}", no_answer(timeout)));
    else if (!*navigated) log(fmt::format("[watchdog] webview reload failed: {}", navigated->error().message));
}

}  // namespace

asio::awaitable<void> check(const AppHandle& handle, std::uint64_t now_ms, std::uint64_t& last_reload_ms,
                            const LogFn& log, std::chrono::milliseconds timeout) {
    std::shared_ptr<JpegFrameSlot> slot = handle.state->frame_slot;
    // Plain reads without the slot's lock: one update late only delays by a period.
    const std::uint64_t pulled = slot->pulled_ms.load(std::memory_order_relaxed);
    const std::uint64_t stored = slot->stored_ms.load(std::memory_order_relaxed);
    auto gap_s = reload_due(stored, pulled, now_ms, last_reload_ms);
    if (!gap_s) co_return;
    // Counted before the attempt, so a failed one also waits out the spacing.
    last_reload_ms = now_ms;
    log(fmt::format("[watchdog] webview stopped pulling for {}s while frames flow - reloading UI (WebContent likely died)",
                    *gap_s));
    if (handle.shell) co_await reload_page(*handle.shell, log, timeout);
}

}  // namespace watchdog

asio::awaitable<void> webview_watchdog(AppHandle handle) {
    auto ex = co_await asio::this_coro::executor;
    const watchdog::LogFn log = [](std::string_view line) { filelog::write_both(line); };
    std::uint64_t last_reload_ms = 0;
    asio::steady_timer timer(ex);
    for (;;) {
        // A plain wait between checks, not a fixed rate.
        timer.expires_after(watchdog::check_period);
        co_await timer.async_wait(asio::use_awaitable);
        co_await watchdog::check(handle, watchdog::wall_clock_ms(), last_reload_ms, log);
    }
}

}  // namespace quorlink_desktop
