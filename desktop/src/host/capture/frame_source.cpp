#include "host/capture/frame_source.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "host/capture/frame_stamp.hpp"
#include "host/capture/synth_source.hpp"
#include <rc_net/text.hpp>
#include <rc_net/workers.hpp>

#include "host/with_deadline.hpp"
#include "rc_net/blocking.hpp"
#include "platform/capture_text.hpp"
#include "platform/thread_qos.hpp"
#include "platform/x11_capture.hpp"
#include "platform/x11_connection.hpp"

namespace quorlink_desktop {

namespace {

// Well-formed by the bit patterns alone (overlong forms and surrogates pass).
bool well_formed_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = rc_net::text::lead_length(static_cast<unsigned char>(s[i]));
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if (!rc_net::text::is_continuation(static_cast<unsigned char>(s[i + k]))) return false;
        i += len;
    }
    return true;
}

// RC_SYNTH_CAPTURE's text, when it is set to text (even empty).
std::optional<std::string> synth_mode() {
    const char* v = std::getenv("RC_SYNTH_CAPTURE");
    if (!v || !well_formed_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The demo's run (RC_DEMO_REPORT set, not empty) reads capture times off the pictures.
bool clock_stamps_on() {
    const char* v = std::getenv("RC_DEMO_REPORT");
    return v && *v;
}

}  // namespace

bool screen_capture_available() {
    if (synth_mode()) return true;
    // Xlib has no timeouts: a wedged server would hold the command forever.
    auto ok = host::with_deadline([] { return platform::probe_screen_capture().has_value(); }, platform::x_answer_timeout);
    return ok.value_or(false);
}

boost::asio::awaitable<bool> screen_capture_check() {
    auto job = [] { return screen_capture_available(); };
    co_return co_await rc_net::run_blocking(std::move(job));
}

std::string screen_capture_refusal_text() {
    return fmt::format(fmt::runtime(platform::screen_capture_refused_fmt), platform::display_name_for_messages());
}

}  // namespace quorlink_desktop

namespace quorlink_desktop::host {

namespace {

using Clock = std::chrono::steady_clock;

bool keep_running(const CaptureArgs& a) {
    if (a.stop->load(std::memory_order_acquire)) return false;
    return a.host_gen->load(std::memory_order_acquire) == a.own_gen;
}

std::chrono::microseconds frame_interval(std::uint32_t fps) {
    return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
}

void x11_capture(const CaptureArgs& a) {
    const std::uint32_t out_height = platform_output_height(a.capture_height);
    auto built = with_deadline([out_height] { return platform::X11ScreenCapture::build(out_height); },
                               platform::x_answer_timeout);
    if (!built) {
        a.slot->set_error(fmt::format("build failed: X display \"{}\" did not answer within {} s",
                                      platform::display_name_for_messages(), platform::x_answer_timeout.count() / 1000));
        return;
    }
    auto& cap = *built;
    if (!cap) {
        a.slot->set_error(fmt::format("build failed: {}", cap.error().message));
        return;
    }
    const auto interval = frame_interval(a.fps);
    // At most one grab per frame interval; an unchanged screen gives none.
    auto next_grab = Clock::now();
    while (keep_running(a)) {
        auto now = Clock::now();
        if (now < next_grab) {
            std::this_thread::sleep_until(next_grab);
            continue;
        }
        auto changed = (*cap)->wait_for_change(interval);
        if (!changed) {
            a.slot->set_error(fmt::format("get_next_frame: {}", changed.error().message));
            return;
        }
        if (!*changed) continue;
        next_grab = Clock::now() + interval;
        auto img = (*cap)->grab();
        if (!img) {
            a.slot->set_error(fmt::format("get_next_frame: {}", img.error().message));
            return;
        }
        if (img->width < 2 || img->height < 2 || img->bytes.empty()) continue;
        a.slot->store(Frame{img->width, img->height, std::move(img->bytes)});
    }
}

}  // namespace

void synth_capture(std::string_view mode, const CaptureArgs& a) {
    SynthCanvas canvas(mode, synth_size_setting().value_or(synth_size(a.capture_height)));
    const auto drawn = Clock::now();
    const bool still = mode == "still";
    a.log(fmt::format("[capture] synthetic capture ({}) {}x{} @{}fps", mode, canvas.width(), canvas.height(), a.fps));
    const auto interval = frame_interval(a.fps);
    const bool stamped = clock_stamps_on();
    std::uint64_t index = 0;
    while (keep_running(a)) {
        if (still) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drawn).count();
            if (!still_mode_producing(static_cast<std::uint64_t>(ms))) {
                std::this_thread::sleep_for(interval);
                continue;
            }
        }
        auto f = canvas.frame(index++);
        if (stamped) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            write_clock_stamp(f, static_cast<std::uint32_t>(ms.count()));
        }
        a.slot->store(std::move(f));
        std::this_thread::sleep_for(interval);
    }
}

void capture_thread(CaptureArgs args) {
    (void)platform::set_thread_user_interactive();
    if (auto mode = synth_mode()) {
        synth_capture(*mode, args);
        return;
    }
    x11_capture(args);
}

void spawn_capture_thread(CaptureArgs args) {
    rc_net::spawn_worker([args = std::move(args)]() mutable { capture_thread(std::move(args)); });
}

}  // namespace quorlink_desktop::host
