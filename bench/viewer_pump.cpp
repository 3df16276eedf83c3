// The native viewer's decode thread: ms from one VP8 frame handed to the
// thread until its JPEG is in the slot (decode, compression on rung 0,
// copy), per picture size; and the last rung's shrink of a wide picture.
// Run by hand from a Release or RelWithDebInfo build:
//   build/bench/viewer_pump [frames per size, default 120]
// The JPEG stage on its own is what the quality ladder steps on (down above
// a 55 ms average); these figures show how far below that a size sits.
// A last phase feeds 720 frames of 1920x1200 (a keyframe every 60) faster
// than the thread can decode them, as a slow viewer on a fast link sees
// them, and counts the pictures the page could have shown and how old the
// newest one is when the stream stops.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rc_codec/vp8.hpp"
#include "viewer/decode_thread.hpp"
#include "viewer/jpegctl.hpp"

using namespace quorlink_desktop;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A moving, text-like picture so that every frame carries new content.
std::vector<std::uint8_t> picture(unsigned w, unsigned h, int n) {
    std::vector<std::uint8_t> v(std::size_t{w} * h + 2 * std::size_t{(w + 1) / 2} * ((h + 1) / 2), 128);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            v[std::size_t{y} * w + x] = static_cast<std::uint8_t>(((x + n * 4) / 6 + y / 9) % 3 ? 235 : 20);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
    struct Size {
        unsigned w, h;
    };
    for (Size s : {Size{1280, 800}, Size{1920, 1200}, Size{2560, 1600}}) {
        rc_codec::EncoderOpts opts;
        opts.cpu_used = 8;
        auto enc = rc_codec::Vp8Encoder::with_opts(s.w, s.h, 6000, opts);
        if (!enc) return fmt::print(stderr, "encoder: {}\n", enc.error().message), 1;
        std::vector<std::vector<std::uint8_t>> stream;
        for (int i = 0; stream.size() < static_cast<std::size_t>(frames); ++i) {
            auto f = enc->encode(picture(s.w, s.h, i), i, i == 0);
            if (f && !f->data.empty()) stream.push_back(std::move(f->data));
        }

        auto [kf_tx, kf_rx] = make_keyframe_channel();
        auto [tx, rx] = make_frame_channel();
        auto slot = std::make_shared<JpegFrameSlot>();
        std::thread t([io_ = DecodeThreadIo{std::move(rx), std::move(kf_tx), slot, false, [](std::string_view) {}}]() mutable {
            run_decode_thread(std::move(io_));
        });
        std::vector<double> ms;
        std::size_t bytes = 0;
        for (auto& f : stream) {
            auto start = Clock::now();
            tx.try_send(std::vector<std::uint8_t>(f));
            std::vector<std::uint8_t> jpeg;
            while ((jpeg = take_frame(*slot)).empty()) std::this_thread::yield();
            ms.push_back(ms_since(start));
            bytes += jpeg.size();
        }
        tx.reset();
        t.join();
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double m : ms) sum += m;
        fmt::print("{}x{}: frame to JPEG avg {:.2f} ms, median {:.2f}, max {:.2f}; JPEG {:.0f} KB avg\n", s.w, s.h,
                   sum / ms.size(), ms[ms.size() / 2], ms.back(), bytes / 1024.0 / ms.size());
    }

    {
        constexpr unsigned w = 1920, h = 1200;
        constexpr int total = 720;
        rc_codec::EncoderOpts opts;
        opts.cpu_used = 8;
        auto enc = rc_codec::Vp8Encoder::with_opts(w, h, 6000, opts);
        if (!enc) return fmt::print(stderr, "encoder: {}\n", enc.error().message), 1;
        std::vector<std::vector<std::uint8_t>> stream;
        for (int i = 0; stream.size() < static_cast<std::size_t>(total); ++i) {
            auto f = enc->encode(picture(w, h, i), i, stream.size() % 60 == 0);
            if (f && !f->data.empty()) stream.push_back(std::move(f->data));
        }
        auto [kf_tx, kf_rx] = make_keyframe_channel();
        auto queue = std::make_shared<FrameQueue>();
        auto [tx, rx] = make_frame_channel(queue);
        auto slot = std::make_shared<JpegFrameSlot>();
        std::thread t([io_ = DecodeThreadIo{std::move(rx), std::move(kf_tx), slot, false, [](std::string_view) {}}]() mutable {
            run_decode_thread(std::move(io_));
        });
        // The page pulls every 5 ms; a stored picture is counted once.
        std::atomic<bool> sending{true};
        std::atomic<int> shown{0};
        std::thread page([&] {
            std::uint64_t last = 0;
            while (sending || slot->stored_ms.load() != last) {
                last = slot->stored_ms.load();
                if (!take_frame(*slot).empty()) ++shown;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto start = Clock::now();
        for (std::size_t i = 0; i < stream.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(2000 * i));  // 500 frames/s
            tx.try_send(std::vector<std::uint8_t>(stream[i]));
        }
        const auto sent = Clock::now();
        const std::uint64_t stale_ms = wall_ms() - slot->stored_ms.load();
        tx.reset();
        t.join();
        const double drain_ms = ms_since(sent);
        sending = false;
        page.join();
        auto c = queue->counts();
        fmt::print("behind, {}x{} at 500 frames/s: {} pictures shown of {} frames in {:.0f} ms; {} skipped, "
                   "backlog peak {} frames / {:.1f} MiB; newest picture {} ms old when the stream stopped, "
                   "the thread done {:.0f} ms later\n",
                   w, h, shown.load(), total, ms_since(start) - drain_ms, c.skipped, c.peak_frames,
                   c.peak_bytes / 1048576.0, stale_ms, drain_ms);
    }

    auto wide = picture(2560, 1600, 0);
    auto start = Clock::now();
    const int rounds = 50;
    for (int i = 0; i < rounds; ++i) {
        auto out = jpegctl::downscale_i420(wide, 2560, 1600, 1920);
        if (out.height != 1200) return 1;
    }
    fmt::print("downscale 2560x1600 -> 1920x1200: {:.2f} ms\n", ms_since(start) / rounds);
}
